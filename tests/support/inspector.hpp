#pragma once
// Drives a real page of a running application through WebKit's remote
// inspector (the application must have been started with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>; tests only). Evaluates script
// in the page and returns its value as JSON.
//
//   auto page = testsupport::PageInspector::connect(port, "/index.html", 20s);
//   ASSERT_TRUE(page) << page.error();
//   auto v = (*page)->call("invoke('platform_name')");  // {"ok": "linux"}
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct InspectorTarget {
  std::string url;
  std::string title;
  std::string socket_path;  // "/socket/1/<n>/WebPage"
};

// The pages the inspector server lists now.
std::vector<InspectorTarget> inspector_targets(int port);

class PageInspector {
 public:
  ~PageInspector();
  // Connects to the first page whose URL contains `url_part`, once it is
  // listed and its document has finished loading.
  static std::expected<std::unique_ptr<PageInspector>, std::string> connect(int port, const std::string& url_part,
                                                                            std::chrono::milliseconds timeout);

  // Evaluates `expression`, awaiting a promise; its value (returned by
  // value) or the exception's text.
  std::expected<nlohmann::json, std::string> evaluate(const std::string& expression,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Runs the body of an async function in which `invoke` and `listen` are the
  // page's own bridge module (the shared event chunk that the page preloads).
  // Gives {"ok": value} or {"error": text}; a rejection's text is passed on
  // as the module gives it.
  nlohmann::json call(const std::string& async_body, std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  struct Impl;
  explicit PageInspector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
