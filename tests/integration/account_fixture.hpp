#pragma once
// Shared set-up of the account tests: a fake back end, the process-wide
// session pointed at a temporary folder, and an application state whose HTTP
// client the commands use.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "account/backend_request.hpp"
#include "account/session.hpp"
#include "store/app_state.hpp"
#include "app/commands.hpp"
#include "support/fake_backend.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace accounttest {

// auth.json's folder: the path is set once per process, so every test of the
// process shares it and starts by emptying it.
inline const std::filesystem::path& auth_dir() {
  static auto* dir = new testsupport::TempDir();
  return dir->path();
}

class AccountTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(auth_file());
    account::load_session(auth_dir());
    be = account::Backend{fb.base_url(), fb.publishable_key()};
    account::set_backend(be);
    state = std::make_shared<store::AppState>();
    state->data_dir = auth_dir();
    store::register_app_state(state);
  }
  void TearDown() override {
    store::register_app_state(nullptr);
    account::set_backend(account::Backend::from_config());
  }

  std::filesystem::path auth_file() const { return auth_dir() / "auth.json"; }

  // Signs `email` in as a token answer of the fake would.
  account::AuthStatus sign_in_as(const std::string& email) {
    auto status = account::establish_session(client, be, fb.sign_in_answer(email));
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().chain());
    return status ? *status : account::AuthStatus{};
  }

  std::optional<account::Session> stored() {
    std::lock_guard lk(account::SESSION.mutex);
    return account::SESSION.value;
  }

  testsupport::FakeBackend fb;
  account::Backend be;
  support::HttpClient client;
  std::shared_ptr<store::AppState> state;
};

// Runs a command through the application's command table (on the system's
// services, without a models folder).
inline support::Answer run_command(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  static const support::CommandTable table = app::make_command_table(app::system_command_services({}));
  std::promise<support::Answer> p;
  auto fut = p.get_future();
  const bool handled = support::dispatch(table, support::Call{name, std::move(args), "main"},
                                     [&p](support::Answer a) { p.set_value(std::move(a)); });
  if (!handled) return std::unexpected("not handled: " + name);
  return fut.get();
}

// A back end address where nothing listens.
inline account::Backend unreachable_backend() {
  return account::Backend{"http://127.0.0.1:9", "sb_publishable_x"};
}

}  // namespace accounttest
