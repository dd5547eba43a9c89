#include "support/fake_backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/routes.hpp"
#include "backend/service.hpp"

namespace testsupport {

namespace {

struct Script {
  std::string method;
  std::string path;
  std::string query;  // empty: any
  ScriptedAnswer answer;
  int times = 1;
};

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

}  // namespace

struct FakeBackend::Impl {
  httplib::Server server;
  std::shared_ptr<backend::Service> service;
  std::thread thread;
  int port = 0;
  std::string key = "sb_publishable_test-fake-key_0123456789abcdefABCDEF";

  mutable std::mutex mutex;
  std::deque<Script> scripts;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>,
           std::function<void(const httplib::Request&, httplib::Response&)>>
      routes;
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  backend::Options options;
  options.publishable_key = im.key;
  options.fast_password_hashing = true;
  options.log_mail = false;
  // The port is known only after binding; the issuer is only a claim.
  options.issuer = "http://127.0.0.1";
  auto svc = backend::Service::open(options);
  if (!svc) throw std::runtime_error("fake back end: " + svc.error().chain());
  im.service = std::shared_ptr<backend::Service>(std::move(*svc));
  backend::mount_routes(im.server, im.service);

  im.server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto& im = *impl_;
    const std::string query = query_of(req.target);
    std::optional<ScriptedAnswer> scripted;
    std::function<void(const httplib::Request&, httplib::Response&)> route;
    {
      std::lock_guard lk(im.mutex);
      im.requests.push_back({req.method, req.path, req.target, req.body, req.headers});
      for (auto it = im.scripts.begin(); it != im.scripts.end(); ++it) {
        if (it->method != req.method || it->path != req.path) continue;
        if (!it->query.empty() && it->query != query) continue;
        scripted = it->answer;
        if (it->times > 0 && --it->times == 0) im.scripts.erase(it);
        break;
      }
      if (auto r = im.routes.find({req.method, req.path}); r != im.routes.end()) route = r->second;
    }
    if (scripted) {
      if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
      if (!scripted->pass_through) {
        res.status = scripted->status;
        if (scripted->cut_off) {
          // The whole length is announced, half is sent, then the connection drops.
          auto body = std::make_shared<std::string>(scripted->body);
          res.set_content_provider(body->size(), scripted->content_type.c_str(),
                                   [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(body->data(), body->size() / 2);
                                     return false;
                                   });
        } else if (!scripted->body.empty()) {
          res.set_content(scripted->body, scripted->content_type.c_str());
        }
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (route) {
      route(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  im.port = im.server.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) throw std::runtime_error("fake back end: cannot bind 127.0.0.1");
  im.thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only reaches a server that has started listening.
  while (!im.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeBackend::port() const { return impl_->port; }
const std::string& FakeBackend::publishable_key() const { return impl_->key; }
httplib::Server& FakeBackend::server() { return impl_->server; }
backend::Service& FakeBackend::service() { return *impl_->service; }

void FakeBackend::add_route(std::string method, std::string path,
                            std::function<void(const httplib::Request&, httplib::Response&)> handler) {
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
  return nlohmann::json::parse(a->dump());
}

std::string FakeBackend::mint_access_token(const std::string& user_id) {
  return impl_->service->mint_access_token(user_id, std::chrono::seconds(3600));
}

std::string FakeBackend::mint_expired_access_token(const std::string& user_id) {
  return impl_->service->mint_access_token(user_id, std::chrono::seconds(-10));
}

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
    return r.method == method && std::string_view(r.target).starts_with(target_prefix);
  }));
}

void FakeBackend::clear_requests() {
  std::lock_guard lk(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace testsupport
