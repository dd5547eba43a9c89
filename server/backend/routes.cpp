/*
 * Mounts the back end's routes on a cpp-httplib server, and checks each request in two stages.
 * Before the body is read, head_check and the pre-routing handler refuse on the headers alone
 * (unknown path, chunked body, Content-Length over the route's limit, wrong key and, for audio, a
 * bad token), and head_check also assigns a worker lane and a busy reply. After the body is read,
 * the keyed and open wrappers run the intercept, the key check (keyed only) and the UTF-8 check.
 * Then the route lambda parses the body with body_json and hands it to a Service method, and
 * send_reply writes the result.
 */
#include "backend/routes.hpp"

#include <cctype>
#include <charconv>

#include "backend/connection.hpp"
#include "backend/local_transcriber.hpp"
#include "backend/wav.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace backend {

// The status is always set. Location is set only when present, and the body only when a content
// type is set.
void send_reply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type.c_str());
}

// A missing header and a wrong key are refused with different messages. Only the header is looked
// at here.
std::optional<Reply> refuse_apikey(const Service& service, const httplib::Request& req) {
  if (!req.has_header("apikey"))
    return Reply::json_body(401, ojson{{"message", "No API key found in request"},
                                       {"hint", "No `apikey` request header or url param was found."}});
  if (!service.apikey_ok(req.get_header_value("apikey")))
    return Reply::json_body(
        401, ojson{{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
  return std::nullopt;
}

namespace {

using Handler = std::function<Reply(const httplib::Request&)>;

// Text that is not UTF-8 is never stored or compared: it is refused.
std::optional<Reply> refuse_bad_text(const httplib::Request& req) {
  // Checks the path and every parameter name and value; the body is not checked here.
  bool ok = support::utf8_valid(req.path);
  for (const auto& [name, value] : req.params) ok = ok && support::utf8_valid(name) && support::utf8_valid(value);
  if (ok) return std::nullopt;
  return Reply::auth_error(400, "validation_failed", "Text must be valid UTF-8");
}

// The intercept, the key check, then the route.
httplib::Server::Handler keyed(std::shared_ptr<Service> svc, const Intercept& intercept, Handler route) {
  // The intercept runs before the key check, so the tests' fake can script failures even for
  // requests without a key. UTF-8 is checked after the key, so keyless requests are always
  // answered with the key refusal.
  return [svc, intercept, route](const httplib::Request& req, httplib::Response& res) {
    if (intercept && intercept(req, res)) return;
    if (auto refusal = refuse_apikey(*svc, req)) return send_reply(res, *refusal);
    if (auto refusal = refuse_bad_text(req)) return send_reply(res, *refusal);
    send_reply(res, route(req));
  };
}

// Not JSON, or nested too deep: null, which every route refuses.
json body_json(const httplib::Request& req) {
  // A failed parse gives a null json value, and the Service methods receive it as the body.
  auto v = support::parse_document(req.body);
  if (!v) return json();
  return std::move(*v);
}

bool small_body_route(const std::string& path) {
  return path.starts_with("/auth/v1/") || path.starts_with("/rest/v1/");
}

// The body limit of the route, checked on the announced length before a
// byte of the body is read.
std::optional<Reply> refuse_body(const httplib::Request& req) {
  // Only /auth/v1/ and /rest/v1/ paths have the small limit; other paths pass through to the
  // server-wide payload limit. A chunked body is refused because its size cannot be known before
  // reading it. A request with no Content-Length passes.
  if (!small_body_route(req.path)) return std::nullopt;
  if (req.has_header("Transfer-Encoding"))
    return Reply::auth_error(411, "validation_failed", "Send the body with a Content-Length");
  const auto length = req.get_header_value("Content-Length");
  if (length.empty()) return std::nullopt;
  size_t n = 0;
  // from_chars must consume the whole header. With the limit of 8 << 10 = 8192, "8192" passes,
  // while "8193", "12a", "-1" and a number too large for size_t all get 413.
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size() || n > kSmallBodyLimit)
    return Reply::auth_error(413, "request_too_large", "The request body is too large");
  return std::nullopt;
}

// "unknown", or letters and digits in parts joined by - or _ ("en", "en-IN").
bool language_code_ok(std::string_view code) {
  // Up to 35 characters: ASCII letters and digits in parts joined by single '-' or '_'. "en-IN"
  // and "unknown" pass, while "-en", "en--IN" and "en-" fail, because part_start is still true at
  // a separator or at the end.
  if (code.empty() || code.size() > 35) return false;
  bool part_start = true;
  for (char c : code) {
    if (c == '-' || c == '_') {
      if (part_start) return false;
      part_start = true;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    part_start = false;
  }
  return !part_start;
}

Params params_of(const httplib::Request& req) { return Params(req.params.begin(), req.params.end()); }

// Without the key check: pages the browser opens.
httplib::Server::Handler open(const Intercept& intercept, Handler route) {
  // The same order as keyed, minus the apikey check.
  return [intercept, route](const httplib::Request& req, httplib::Response& res) {
    if (intercept && intercept(req, res)) return;
    if (auto refusal = refuse_bad_text(req)) return send_reply(res, *refusal);
    send_reply(res, route(req));
  };
}

}  // namespace

HeadCheck head_check(std::shared_ptr<Service> svc, bool transcribe) {
  // Runs on the head only, so it may use headers, method, path and query parameters, but never the
  // body.
  return [svc, transcribe](const httplib::Request& head) -> HeadVerdict {
    struct Route {
      const char* method;
      const char* path;
      bool keyed;
    };
    static constexpr Route kRoutes[] = {
        {"GET", "/health", false},           {"POST", "/auth/v1/signup", true},
        {"POST", "/auth/v1/token", true},    {"POST", "/auth/v1/verify", true},
        {"POST", "/auth/v1/resend", true},   {"POST", "/auth/v1/recover", true},
        {"PUT", "/auth/v1/user", true},      {"POST", "/auth/v1/logout", true},
        {"GET", "/auth/v1/authorize", false}, {"POST", "/auth/v1/authorize/consent", false},
        {"GET", "/rest/v1/profiles", true},  {"POST", "/functions/v1/transcribe", true},
    };
    // HEAD is matched as GET. The path must equal a table entry exactly.
    const std::string method = head.method == "HEAD" ? "GET" : head.method;
    const Route* route = nullptr;
    // There is no break, but no two table entries share both method and path, so at most one
    // matches.
    for (const auto& r : kRoutes)
      if (method == r.method && head.path == r.path) route = &r;
    const bool audio = route && std::string_view(route->path) == "/functions/v1/transcribe";
    // Unknown paths, and the transcribe path when transcription is off, get 404 before any key
    // check, so a request's key makes no difference to them.
    if (!route || (audio && !transcribe)) return {Reply{404, "", "", ""}, 0};
    // No route reads a chunked body: the event loop would answer a chunk
    // line longer than its buffer itself, in its own words.
    if (head.has_header("Transfer-Encoding")) {
      // The 411 follows the shape of the route's own errors: the function style for audio, the
      // auth style for the rest.
      if (audio)
        return {Reply::json_body(411, ojson{{"error", "bad_request"}, {"message", "Send the body with a Content-Length."}}), 0};
      return {Reply::auth_error(411, "validation_failed", "Send the body with a Content-Length"), 0};
    }
    if (!audio) {
      if (auto refusal = refuse_body(head)) return {std::move(*refusal), 0};
    }
    // The body-length refusal comes before the key refusal, so an oversized keyless request gets
    // 413.
    if (route->keyed)
      if (auto refusal = refuse_apikey(*svc, head)) return {std::move(*refusal), 0};
    if (audio) {
      if (!head.has_header("Authorization"))
        return {Reply::json_body(401, ojson{{"code", 401}, {"message", "Missing authorization header"}}), 0};
      if (!svc->check_bearer(head.get_header_value("Authorization"), false))
        return {Reply::json_body(401, ojson{{"code", 401}, {"message", "Invalid JWT"}}), 0};
      // Audio gets the large limit of 64 << 20 bytes and its own lane. need_session is false, so
      // the token's user must exist but its session need not.
      return {std::nullopt, kAudioBodyLimit, Lane::Audio, Reply::json_body(503, ojson{{"error", "busy"}, {"message", kServerBusy}})};
    }
    // The routes that hash a password wait for their own workers.
    const std::string_view path = route->path;
    // Signup, the user update and password sign-in go to the Hash lane. The token route counts as
    // hashing only when grant_type=password, so refresh grants stay on Short.
    const bool hashes = path == "/auth/v1/signup" || (method == "PUT" && path == "/auth/v1/user") ||
                        (path == "/auth/v1/token" && head.get_param_value("grant_type") == "password");
    return {std::nullopt, kSmallBodyLimit, hashes ? Lane::Hash : Lane::Short,
            Reply::auth_error(503, "server_busy", "The server is busy. Try again in a moment.")};
  };
}

void mount_routes(httplib::Server& server, std::shared_ptr<Service> svc, RouteOptions options) {
  // The server-wide maximum is the audio limit; the smaller limit for auth and rest bodies is
  // applied by refuse_body in the pre-routing handler below.
  server.set_payload_max_length(kAudioBodyLimit);
  // The caller's pre-routing handler runs first and can claim the request before the body check.
  server.set_pre_routing_handler([pre = options.pre_routing](const httplib::Request& req, httplib::Response& res) {
    if (pre && pre(req, res) == httplib::Server::HandlerResponse::Handled) return httplib::Server::HandlerResponse::Handled;
    if (auto refusal = refuse_body(req)) {
      send_reply(res, *refusal);
      // The unread body would otherwise be parsed as the next request on this connection.
      res.set_header("Connection", "close");  // the unread body is not read
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Whatever a route throws: a plain 500 that tells nothing of the cause.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    support::log("server", "unexpected failure in " + req.method + " " + req.path + ": " + what);
    // The response is replaced outright, so headers or a body the route had already set are not
    // sent with the 500.
    res = httplib::Response();
    send_reply(res, Reply::auth_error(500, "unexpected_failure", "Unexpected failure, please try again later."));
  });

  // Needs neither a key nor the intercept.
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"quillora-server"})", "application/json");
  });
  server.Post("/auth/v1/signup", keyed(svc, options.intercept, [svc](const auto& req) { return svc->signup(body_json(req)); }));
  server.Post("/auth/v1/token", keyed(svc, options.intercept, [svc](const auto& req) {
                return svc->token(req.get_param_value("grant_type"), body_json(req));
              }));
  server.Post("/auth/v1/verify", keyed(svc, options.intercept, [svc](const auto& req) { return svc->verify(body_json(req)); }));
  server.Post("/auth/v1/resend", keyed(svc, options.intercept, [svc](const auto& req) { return svc->resend(body_json(req)); }));
  server.Post("/auth/v1/recover", keyed(svc, options.intercept, [svc](const auto& req) { return svc->recover(body_json(req)); }));
  server.Put("/auth/v1/user", keyed(svc, options.intercept, [svc](const auto& req) {
               return svc->update_user(req.get_header_value("Authorization"), body_json(req));
             }));
  server.Post("/auth/v1/logout",
              keyed(svc, options.intercept, [svc](const auto& req) { return svc->logout(req.get_header_value("Authorization")); }));
  // Opened in the browser, which sends no key.
  server.Get("/auth/v1/authorize", open(options.intercept, [svc](const auto& req) { return svc->authorize(params_of(req)); }));
  server.Post("/auth/v1/authorize/consent",
              open(options.intercept, [svc](const auto& req) { return svc->consent(params_of(req)); }));
  server.Get("/rest/v1/profiles", keyed(svc, options.intercept, [svc](const auto& req) {
               return svc->profiles(req.get_header_value("Authorization"), params_of(req));
             }));

  // With no transcriber the path stays unmounted; head_check answers it with 404 when its
  // transcribe flag is false.
  if (!options.transcribe) return;
  server.Post("/functions/v1/transcribe",
              keyed(svc, options.intercept, [svc, transcribe = options.transcribe](const httplib::Request& req) {
                const auto received = request_received();
                auto fn_error = [](int status, const char* code, std::string message) {
                  return Reply::json_body(status, ojson{{"error", code}, {"message", message}});
                };
                // These repeat head_check's token refusals with the same replies, so the route
                // also refuses when it is reached without the head check.
                if (!req.has_header("Authorization"))
                  return Reply::json_body(401, ojson{{"code", 401}, {"message", "Missing authorization header"}});
                if (!svc->check_bearer(req.get_header_value("Authorization"), false))
                  return Reply::json_body(401, ojson{{"code", 401}, {"message", "Invalid JWT"}});
                // Both the audio and the language code are read as multipart form fields; a
                // missing language_code means "unknown", which language_code_ok accepts.
                if (!req.has_file("file"))
                  return fn_error(400, "bad_request", "Send the audio as the form field \"file\".");
                auto samples = decode_wav(req.get_file_value("file").content);
                if (!samples) return fn_error(400, "bad_audio", samples.error().text());
                std::string language = req.has_file("language_code") ? req.get_file_value("language_code").content
                                                                      : std::string("unknown");
                if (!language_code_ok(language))
                  return fn_error(400, "bad_request", "The language_code is not a language code.");
                auto text = transcribe(*samples, language, TranscribeCall{received, client_gone_check()});
                if (!text) {
                  support::log("server", "transcription failed: " + text.error().message);
                  // The transcriber's status, code and message go to the client unchanged, and the
                  // message is also logged.
                  return fn_error(text.error().status, text.error().code.c_str(), text.error().message);
                }
                return Reply::json_body(200, ojson{{"transcript", *text}});
              }));
}

}  // namespace backend
