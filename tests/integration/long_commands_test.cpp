// Commands that wait for minutes (a model download, a Google sign-in in the
// browser) must not hold the runtime's few worker threads: with the smallest
// runtime and both of them waiting, quick commands still answer and timers
// still fire on time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "account/backend_request.hpp"
#include "account/google_sign_in.hpp"
#include "account/session.hpp"
#include "store/app_state.hpp"
#include "app/commands.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/model_store.hpp"
#include "support/fake_model_repo.hpp"
#include "support/port_turn.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

using namespace std::chrono_literals;

namespace {

// Set when the sign-in asks the browser to open its page.
std::promise<void> g_browser_opened;

// The application's table with a browser that only reports and models from
// `repo` into `models`.
support::CommandTable table_for(const testsupport::FakeModelRepo& repo, const speech::ModelFolder& models) {
  return app::make_command_table({.open_browser = [](const std::string&) -> support::Result<void> {
                                    g_browser_opened.set_value();
                                    return {};
                                  },
                                  .engine = std::make_shared<speech::LocalEngine>(),
                                  .downloads = {repo.base_url()},
                                  .models = models});
}

// Sends a command through `table`; the future gets its answer.
std::future<support::Answer> send(const support::CommandTable& table, const std::string& name,
                                  nlohmann::json args = nlohmann::json::object()) {
  auto answer = std::make_shared<std::promise<support::Answer>>();
  auto fut = answer->get_future();
  const bool handled = support::dispatch(table, support::Call{name, std::move(args), "main"},
                                         [answer](support::Answer a) { answer->set_value(std::move(a)); });
  if (!handled) answer->set_value(std::unexpected("not handled: " + name));
  return fut;
}

template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds limit) {
  return f.wait_for(testsupport::scaled(limit)) == std::future_status::ready;
}

}  // namespace

TEST(LongCommands, DownloadAndGoogleSignInLeaveTheWorkersFree) {
  // Each ctest case is a process of its own; the runtime starts here.
  ASSERT_TRUE(support::runtime::testing::set_worker_count(2)) << "the runtime had already started";
  ASSERT_EQ(support::runtime::worker_count(), 2u);

  testsupport::TempDir dir;
  auto state = std::make_shared<store::AppState>();
  state->data_dir = dir.path();
  store::register_app_state(state);
  account::load_session(dir.path());
  account::set_backend(account::Backend{"http://127.0.0.1:9", "sb_publishable_x"});
  const speech::ModelFolder folder{.dir = dir.path() / "models", .installed_bytes = 1};

  // A repository that sends a little and then nothing.
  testsupport::FakeModelRepo repo;
  repo.serve("ggml-base.bin", {.size = 3'000'000, .stall_at = 1'000'000});
  const auto table = table_for(repo, folder);
  auto download = send(table, "download_model", {{"id", "base"}});
  for (int i = 0; i < 2000 && !(speech::download_busy() && repo.requests("ggml-base.bin") == 1); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(speech::download_busy());

  // A Google sign-in whose browser never comes back. The product's ports:
  // take turns with the other tests that bind them.
  testsupport::PortTurn turn(account::kLoopbackPorts[0]);
  auto sign_in = send(table, "sign_in_google");
  ASSERT_EQ(g_browser_opened.get_future().wait_for(20s), std::future_status::ready);

  // Both wait now. Quick commands and a timer go on.
  auto fired = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  const auto due = std::chrono::steady_clock::now() + 100ms;
  support::runtime::after(100ms, [fired] { fired->set_value(std::chrono::steady_clock::now()); });
  auto status = send(table, "auth_status");
  auto models = send(table, "local_models");
  ASSERT_TRUE(ready_within(status, 1s)) << "auth_status did not answer";
  auto status_answer = status.get();
  ASSERT_TRUE(status_answer.has_value()) << status_answer.error();
  EXPECT_TRUE((*status_answer)["user"].is_null()) << status_answer->dump();
  ASSERT_TRUE(ready_within(models, 1s)) << "local_models did not answer";
  auto models_answer = models.get();
  ASSERT_TRUE(models_answer.has_value()) << models_answer.error();
  EXPECT_EQ(models_answer->size(), 2u);
  auto fired_at = fired->get_future();
  ASSERT_TRUE(ready_within(fired_at, 1s)) << "the timer did not fire";
  EXPECT_LT(fired_at.get() - due, testsupport::scaled(1s));
  EXPECT_FALSE(ready_within(download, 0ms));
  EXPECT_FALSE(ready_within(sign_in, 0ms));

  // Let both end before the fixtures go.
  account::cancel_google_sign_in();
  repo.release_stalls();
  ASSERT_TRUE(ready_within(sign_in, 20s));
  EXPECT_EQ(sign_in.get().error(), "Sign-in cancelled.");
  ASSERT_TRUE(ready_within(download, 20s));
  auto downloaded = download.get();
  EXPECT_TRUE(downloaded.has_value()) << downloaded.error();
  EXPECT_TRUE(speech::is_model_installed(folder, "base"));

  account::set_backend(account::Backend::from_config());
  store::register_app_state(nullptr);
}
