/*
 * Runs the real back-end routes over an in-memory service on a loopback httplib server, with test
 * hooks around them. The pre-routing handler records each request when it arrives, and the
 * post-routing handler adds the body, finding the record through the request's address. Scripts
 * are checked by intercept, which the mounted routes call first and which the catch-all handlers
 * for add_route also call. A matching script answers, delays or passes the request on. The
 * catch-all handlers are registered once, in start_at, after everything mounted on server(). The
 * service clock adds clock_offset, so advance_clock moves expiry and rate limits.
 */
#include "support/fake_backend.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/http_server.hpp"
#include "backend/routes.hpp"
#include "backend/service.hpp"

namespace testsupport {

namespace {

// A pending scripted answer. times counts the uses left; a value of zero or below is never
// decremented, so that entry stays until clear_scripts.
struct Script {
  std::string method;
  std::string path;
  std::string query;  // empty: any
  ScriptedAnswer answer;
  int times = 1;
};

// Everything before the first '?', or the whole target when there is none, because substr(0, npos)
// takes everything.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
// For "/auth/v1/token?grant_type=refresh_token" this gives "grant_type=refresh_token". A target
// without '?' gives an empty query, which a Script treats as matching any query.
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

}  // namespace

struct FakeBackend::Impl {
  backend::HttpServer server;
  std::shared_ptr<backend::Service> service;
  std::thread thread;
  std::once_flag started;
  int port = 0;
  // Seconds added to the wall clock the service reads. It is atomic because advance_clock runs on
  // the test thread while handlers read it.
  std::atomic<int64_t> clock_offset{0};
  std::string key = "sb_publishable_test-fake-key_0123456789abcdefABCDEF";

  mutable std::mutex mutex;
  std::deque<Script> scripts;
  std::vector<RecordedRequest> requests;
  // Keyed by the Request object's address, which is only meaningful while that request is being
  // handled; the value is its index in requests.
  std::map<const httplib::Request*, size_t> open_records;  // arrived, body not yet known
  std::map<std::pair<std::string, std::string>, RouteHandler> routes;

  // Scripted answers of the fake's own routes and of add_route's.
  bool intercept(const httplib::Request& req, httplib::Response& res) {
    const std::string query = query_of(req.target);
    std::optional<ScriptedAnswer> scripted;
    {
      std::lock_guard lk(mutex);
      // Scripts are tried in the order they were added. The first whose method and path match, and
      // whose query is empty or equal, wins, so an earlier script with no query shadows a later
      // one that has a query.
      for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (it->method != req.method || it->path != req.path) continue;
        if (!it->query.empty() && it->query != query) continue;
        scripted = it->answer;
        // Erasing here is sound because the loop breaks at once without touching the iterator
        // again.
        if (it->times > 0 && --it->times == 0) scripts.erase(it);
        break;
      }
    }
    if (!scripted) return false;
    if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
    // A pass-through script has already used one of its times and waited its delay; returning
    // false lets the real route answer.
    if (scripted->pass_through) return false;
    res.status = scripted->status;
    if (scripted->cut_off) {
      // The whole length is announced, half is sent, then the connection drops.
      auto body = std::make_shared<std::string>(scripted->body);
      res.set_content_provider(body->size(), scripted->content_type.c_str(),
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Half the body is written at offset 0, then false makes httplib
                                 // abandon the response. The client gets fewer bytes than
                                 // Content-Length promised.
                                 if (offset == 0) sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
    } else if (!scripted->body.empty()) {
      res.set_content(scripted->body, scripted->content_type.c_str());
    }
    return true;
  }

  void extra_route(const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    RouteHandler route;
    {
      std::lock_guard lk(mutex);
      // HEAD is looked up under GET, the same way httplib answers HEAD with a GET route.
      if (auto r = routes.find({req.method == "HEAD" ? "GET" : req.method, req.path}); r != routes.end())
        route = r->second;
    }
    if (route) {
      route(req, res);
    } else {
      // Only reached when neither a script nor an add_route handler claims the request.
      res.status = 404;
    }
  }
};

FakeBackend::FakeBackend() : FakeBackend(std::string()) {}

FakeBackend::FakeBackend(std::string publishable_key) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  // An empty key keeps the default key.
  if (!publishable_key.empty()) im.key = std::move(publishable_key);
  backend::Options options;
  options.publishable_key = im.key;
  options.fast_password_hashing = true;
  options.log_mail = false;
  options.issuer = "http://127.0.0.1";  // only a claim in the tokens
  // Unix seconds plus the offset: after advance_clock(3600s) the service sees a time one hour
  // later than the wall clock.
  options.clock = [raw = &im] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count() + raw->clock_offset.load();
  };
  auto svc = backend::Service::open(options);
  if (!svc) throw std::runtime_error("fake back end: " + svc.error().chain());
  im.service = std::shared_ptr<backend::Service>(std::move(*svc));
  Impl* raw = &im;
  backend::RouteOptions routes;
  routes.intercept = [raw](const httplib::Request& req, httplib::Response& res) { return raw->intercept(req, res); };
  // Requests are recorded when they arrive (a test can wait for one that is
  // held by a delay) and get their body once it has been read.
  routes.pre_routing = [raw](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lk(raw->mutex);
    // The record's index is saved against the request's address so that post-routing can fill in
    // the body. Returning Unhandled lets routing continue.
    raw->open_records[&req] = raw->requests.size();
    raw->requests.push_back({req.method, req.path, req.target, "", req.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  };
  backend::mount_routes(im.server, im.service, routes);
  // stop() waits for idle kept-alive connections: keep them briefly.
  im.server.set_keep_alive_timeout(1);

  // If clear_requests ran in between, the open record is gone and no body is written. The index
  // check keeps a stale index from writing past the end.
  im.server.set_post_routing_handler([raw](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lk(raw->mutex);
    if (auto it = raw->open_records.find(&req); it != raw->open_records.end()) {
      if (it->second < raw->requests.size()) raw->requests[it->second].body = req.body;
      raw->open_records.erase(it);
    }
  });
}

void FakeBackend::start() { start_at(0); }

void FakeBackend::start_at(int port) {
  // call_once means start, start_at and port() bind at most once; a later start_at with another
  // port is ignored.
  std::call_once(impl_->started, [this, port] {
    auto& im = *impl_;
    Impl* raw = &im;
    // Last, so that routes mounted directly on server() come first.
    auto extra = [raw](const httplib::Request& req, httplib::Response& res) { raw->extra_route(req, res); };
    // The ".*" patterns are added last so that routes already mounted, both the service's and any
    // put directly on server(), match first.
    im.server.Get(".*", extra);
    im.server.Post(".*", extra);
    im.server.Put(".*", extra);
    im.server.Patch(".*", extra);
    im.server.Delete(".*", extra);
    if (port > 0) {
      if (!im.server.bind_to_port("127.0.0.1", port))
        throw std::runtime_error("fake back end: cannot bind 127.0.0.1:" + std::to_string(port));
      im.port = port;
    } else {
      im.port = im.server.bind_to_any_port("127.0.0.1");
    }
    if (im.port <= 0) throw std::runtime_error("fake back end: cannot bind 127.0.0.1");
    // listen_after_bind blocks on this thread until stop() is called; the loop below returns only
    // once the server reports that it is running.
    im.thread = std::thread([raw] { raw->server.listen_after_bind(); });
    // stop() only reaches a server that has started listening.
    while (!im.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

FakeBackend::~FakeBackend() {
  // The thread exists only if the server was started. stop() must come before join, because
  // listen_after_bind does not return until stopped.
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
int FakeBackend::port() const {
  // port() is const but starts the server, so reading the port or base_url is enough to have a
  // listening server.
  const_cast<FakeBackend*>(this)->start();
  return impl_->port;
}
const std::string& FakeBackend::publishable_key() const { return impl_->key; }
httplib::Server& FakeBackend::server() { return impl_->server; }
backend::Service& FakeBackend::service() { return *impl_->service; }

void FakeBackend::add_route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lk(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

bool FakeBackend::apikey_ok(const httplib::Request& req) const {
  return !backend::refuse_apikey(*impl_->service, req).has_value();
}

std::optional<std::string> FakeBackend::bearer_user(const httplib::Request& req) const {
  auto b = impl_->service->check_bearer(req.get_header_value("Authorization"), true);
  if (!b) return std::nullopt;
  return b->user_id;
}

TestUser FakeBackend::create_user(const std::string& email, const std::string& password, const std::string& name,
                                  bool confirmed) {
  auto id = impl_->service->create_user(email, password, name, confirmed);
  if (!id) throw std::runtime_error("fake back end: " + id.error().chain());
  return TestUser{*id, email, password};
}

nlohmann::json FakeBackend::sign_in_answer(const std::string& email) {
  auto a = impl_->service->sign_in_answer(email);
  if (!a) throw std::runtime_error("fake back end: " + a.error().chain());
  // The answer is turned into text and parsed back, so it is returned as nlohmann::json.
  return nlohmann::json::parse(a->dump());
}

std::string FakeBackend::mint_access_token(const std::string& user_id) {
  return impl_->service->mint_access_token(user_id, std::chrono::seconds(3600));
}

std::string FakeBackend::mint_expired_access_token(const std::string& user_id) {
  // A lifetime of minus ten seconds gives a token that is already expired when it is minted.
  return impl_->service->mint_access_token(user_id, std::chrono::seconds(-10));
}

// Only the offset moves; tokens already issued are judged against the shifted clock.
void FakeBackend::advance_clock(std::chrono::seconds by) { impl_->clock_offset += by.count(); }

void FakeBackend::set_access_token_ttl(std::chrono::seconds ttl) { impl_->service->set_access_token_ttl(ttl); }

std::optional<std::string> FakeBackend::last_code(const std::string& email) const {
  return impl_->service->last_code(email);
}

void FakeBackend::set_profile(const std::string& user_id, std::optional<std::string> full_name,
                              std::optional<std::string> avatar_url) {
  impl_->service->set_profile(user_id, std::move(full_name), std::move(avatar_url));
}

void FakeBackend::set_google_account(std::string email, std::string name) {
  impl_->service->set_google_account(std::make_pair(std::move(email), std::move(name)));
}

void FakeBackend::script(std::string method, std::string target, ScriptedAnswer answer, int times) {
  std::lock_guard lk(impl_->mutex);
  // The target is split at its first '?', so a script on "/auth/v1/token" matches any query on
  // that path.
  impl_->scripts.push_back({std::move(method), path_of(target), query_of(target), std::move(answer), times});
}

void FakeBackend::clear_scripts() {
  std::lock_guard lk(impl_->mutex);
  impl_->scripts.clear();
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->requests;
}

size_t FakeBackend::count(std::string_view method, std::string_view target_prefix) const {
  std::lock_guard lk(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const auto& r) {
    // The prefix is compared against the whole target, query included.
    return r.method == method && std::string_view(r.target).starts_with(target_prefix);
  }));
}

void FakeBackend::clear_requests() {
  std::lock_guard lk(impl_->mutex);
  impl_->requests.clear();
  // open_records is cleared too, so requests still in flight cannot write their bodies into new
  // records that reuse the same indices.
  impl_->open_records.clear();
}

}  // namespace testsupport
