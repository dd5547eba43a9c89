/*
 * Answers the back end's consent page in two requests. A GET of the authorize URL yields HTML from
 * which a regex takes the flow id. A form POST then sends that id plus the caller's answer to the
 * consent endpoint.
 */
#include "support/google_consent.hpp"

#include <chrono>
#include <regex>

#include "support/time_scale.hpp"

namespace testsupport {

std::expected<support::HttpResponse, std::string> answer_google_consent(const std::string& backend_url,
                                                                        const std::string& authorize_url,
                                                                        const std::string& answer,
                                                                        bool follow_redirects) {
  support::HttpClient client;
  support::HttpRequest get;
  get.url = authorize_url;
  get.timeout = scaled(std::chrono::seconds(10));
  auto page = client.send(get);
  if (!page) return std::unexpected("authorize failed: " + page.error().message);
  if (page->status != 200) return std::unexpected("authorize answered " + std::to_string(page->status) + ": " + page->body);
  std::smatch flow;
  // Only a flow id of letters, digits, '_' and '-', in a value attribute right after name="flow",
  // matches; any other page is reported in full.
  if (!std::regex_search(page->body, flow, std::regex(R"re(name="flow" value="([A-Za-z0-9_-]+)")re")))
    return std::unexpected("no flow in the consent page: " + page->body);
  support::HttpRequest post;
  post.method = "POST";
  post.url = backend_url + "/auth/v1/authorize/consent";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // answer is appended verbatim, so the caller must form-encode it.
  post.body = "flow=" + flow[1].str() + "&" + answer;
  post.follow_redirects = follow_redirects;
  post.timeout = std::chrono::seconds(10);
  auto sent = client.send(post);
  if (!sent) return std::unexpected("consent failed: " + sent.error().message);
  // Any HTTP status is returned as the answer; only a failed send is an error.
  return *sent;
}

}  // namespace testsupport
