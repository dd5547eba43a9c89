// The application against quillora-server, as ./scripts/run sets them up: a
// fresh home opens the first-run guide, and a new user signs up through the
// real pages with the code the server wrote to its outbox.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/app_config.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/local_backend.hpp"
#include "support/page_steps.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AppHome;
using testsupport::AppInstance;
using testsupport::VirtualDisplay;
using testsupport::wait_for;

// Set when the program is built, so the server started below and the application copy kApp point
// at the same back end.
const int kPort = QUILLORA_LOCAL_BACKEND_E2E_PORT;
// The application copy whose back end is on kPort.
const std::filesystem::path kApp = testsupport::app_copy("quillora_local_backend");


// JavaScript source for an arrow function that is true only while the onboarding panel and its
// step with the given name are both shown; callers wrap it as "(" + kVisibleStep + ")('welcome')"
// to call it with one step name.
const char* kVisibleStep = R"((name) => !document.getElementById('onboarding').hidden &&
    !document.querySelector('#onboarding .ob-step[data-step="' + name + '"]').hidden)";

TEST(LocalBackendApp, FirstRunGuideThenSignUpThroughThePages) {
  // Started before any application instance, so the back end is up before the first page loads.
  testsupport::LocalBackendServer server(kPort, support::config().backend_publishable_key);
  ASSERT_TRUE(server.ok()) << server.error();

  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;

  {
    // First run on a fresh home, kept in its own block so this instance is gone before the second
    // one starts on the same home.
    AppInstance app(desk, home, {.executable = kApp});
    auto page = app.page("/index.html");
    ASSERT_TRUE(page) << page.error() << app.log();
    EXPECT_TRUE(wait_for(**page, std::string("(") + kVisibleStep + ")('welcome')")) << app.log();
    bool shown = false;
    // Polls up to 100 times, 50 ms apart (about 5 s); the sleep runs in the increment, after each
    // check. Only a viewable window at least 900 wide counts, so smaller windows with the same
    // title are skipped.
    for (int i = 0; i < 100 && !shown; ++i, std::this_thread::sleep_for(50ms))
      for (const auto& w : desk.windows_titled("Quillora")) shown = shown || (w.width >= 900 && w.viewable);
    EXPECT_TRUE(shown) << "the main window is on screen";
    app.process().stop();
  }

  // The guide finished without an account: the window asks for one.
  store::Settings settings;
  // Onboarded but with no session stored, so the next run skips the guide's first steps and stops
  // at the sign-in step.
  settings.onboarded = true;
  ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings).has_value());
  AppInstance app(desk, home, {.executable = kApp});
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto& p = **page;
  ASSERT_TRUE(wait_for(p, std::string("(") + kVisibleStep + ")('signin')")) << app.log();

  // Prepended inside each evaluated function; besides setting the value it dispatches a bubbling
  // input event, so page code that listens for input sees the change.
  const std::string fill = R"(
    const set = (id, v) => { const e = document.getElementById(id); e.value = v;
                             e.dispatchEvent(new Event('input', {bubbles: true})); };)";
  // Clicks the first sign-up link that is rendered (non-null offsetParent), since hidden copies of
  // the link may also match.
  auto switched = p.evaluate(R"((() => {
    const link = [...document.querySelectorAll('[data-mode-link="signup"]')].find(b => b.offsetParent !== null);
    link.click(); return true; })())");
  ASSERT_TRUE(switched) << switched.error();
  ASSERT_TRUE(wait_for(p, "document.getElementById('acct-name').offsetParent !== null"));
  // The email is typed in mixed case; the outbox pattern and the status check below both expect it
  // lower-cased.
  auto submitted = p.evaluate("(() => {" + fill + R"(
    set('acct-name', 'Pat Page'); set('acct-email', 'Pat@Example.com'); set('acct-password', 'a long password');
    document.getElementById('acct-submit').click(); return true; })())");
  ASSERT_TRUE(submitted) << submitted.error();
  // The code field appears only after the server accepts the sign-up; on failure the page's error
  // text is printed.
  ASSERT_TRUE(wait_for(p, "document.getElementById('acct-code').offsetParent !== null"))
      << p.evaluate("document.getElementById('acct-error').textContent").value_or("") << app.log();

  const std::string outbox = testsupport::read_all(server.data_dir() / "outbox.txt");
  std::smatch m;
  // The six-digit code is captured in m[1]; the pattern expects two spaces before "sign-up code".
  ASSERT_TRUE(std::regex_search(outbox, m, std::regex("to pat@example.com  sign-up code: ([0-9]{6})"))) << outbox;
  auto confirmed = p.evaluate("(() => {" + fill + "set('acct-code', '" + m[1].str() + R"(');
    document.getElementById('acct-submit').click(); return true; })())");
  ASSERT_TRUE(confirmed) << confirmed.error();
  // The main app panel is shown only once the code is confirmed and the user is signed in.
  ASSERT_TRUE(wait_for(p, "!document.getElementById('app').hidden"))
      << p.evaluate("document.getElementById('acct-error').textContent").value_or("") << app.log();

  // Asks the running application itself, through its invoke bridge, for the signed-in user.
  auto status = p.call("return await invoke('auth_status');");
  EXPECT_EQ(status["ok"]["user"]["email"], "pat@example.com") << status.dump();
  EXPECT_EQ(status["ok"]["user"]["name"], "Pat Page") << status.dump();
  // The session must also have been written to the home's data directory.
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "auth.json"));
  app.process().stop();
  server.stop();
}

}  // namespace
