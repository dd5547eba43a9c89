// The account screens and the rest of the main window of the real
// application against quillora-server: e-mail sign-up, sign-out and sign-in
// through the pages; Google sign-in through the desktop's browser (a stand-in
// that writes the address down) and the back end's redirect to the loopback
// callback; and a shot of every screen, signed out and signed in.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>

#include "support/app_config.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/google_consent.hpp"
#include "support/fake_browser.hpp"
#include "support/http_client.hpp"
#include "support/local_backend.hpp"
#include "support/page_steps.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AppHome;
using testsupport::AppInstance;
using testsupport::click_element;
using testsupport::fill_fields;
using testsupport::js_text;
using testsupport::LocalBackendServer;
using testsupport::PageInspector;
using testsupport::VirtualDisplay;
using testsupport::wait_for;

// The port the test server listens on; it must match the back end compiled into kApp.
const int kPort = QUILLORA_LOCAL_BACKEND_E2E_PORT;
// The application copy whose back end is on kPort.
const std::filesystem::path kApp = testsupport::app_copy("quillora_local_backend");


// Created on each call so shots can be written even on a first run.
std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "account-pages";
  std::filesystem::create_directories(dir);
  return dir;
}

// Room for the whole 1180 x 820 window and the window manager's frame.
const testsupport::DisplayOptions kDesk{.window_manager = true, .width = 1400, .height = 960};

// The guide's container on its sign-in step, as the forced sign-in shows it:
// no Back button, the panel in its mode `signin`.
const char* kForcedSignIn =
    "!document.getElementById('onboarding').hidden && document.getElementById('app').hidden &&"
    " !document.querySelector('#onboarding .ob-step[data-step=\"signin\"]').hidden &&"
    " document.getElementById('ob-signin-back').hidden &&"
    " document.getElementById('acct-title').textContent === 'Welcome back'";
// True once the main application is shown and the onboarding guide is hidden.
const char* kAppShown = "!document.getElementById('app').hidden && document.getElementById('onboarding').hidden";

// "?" stands in when evaluation fails, so a broken page fails the comparison instead of throwing.
std::string text_of(PageInspector& page, const std::string& id) {
  return page.evaluate("document.getElementById(" + js_text(id) + ").textContent").value_or(json("?")).get<std::string>();
}

// An empty string when the error line is hidden, so tests can expect "" for no error.
std::string shown_error(PageInspector& page) {
  return page.evaluate("(() => { const e = document.getElementById('acct-error'); return e.hidden ? '' : e.textContent; })()")
      .value_or(json("?"))
      .get<std::string>();
}

json auth_status(PageInspector& page) { return page.call("return await invoke('auth_status');"); }

// What the sidebar's account chip shows, or "hidden".
std::string chip(PageInspector& page) {
  // The text joins the avatar's initial and the name with no space between them.
  return page.evaluate("(() => { const c = document.getElementById('account-chip');"
                       " return c.hidden ? 'hidden' : c.textContent; })()")
      .value_or(json("?"))
      .get<std::string>();
}

// Null when no session file exists; JSON that fails to parse becomes a discarded value, so callers
// check is_object.
json auth_file(const AppHome& home) {
  const auto path = home.data_dir() / "auth.json";
  if (!std::filesystem::exists(path)) return nullptr;
  return json::parse(testsupport::read_all(path), nullptr, false);
}

// Marks onboarding as done. Because it asserts inside a void function, callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void write_onboarded_settings(const AppHome& home, store::Settings settings = {}) {
  settings.onboarded = true;
  ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings).has_value());
}

// The sign-up road of the panel: "Create an account", the form, the code
// from the server's outbox, and the application on its home page.
void sign_up_through_the_panel(const VirtualDisplay& desk, PageInspector& page, const LocalBackendServer& server,
                               const std::string& name, const std::string& email, const std::string& password,
                               const std::function<void()>& asking_for_the_code = {}) {
  // Switches to sign-up only when the panel is not already there, so the helper works from the
  // sign-in or the sign-up mode.
  if (text_of(page, "acct-title") != "Create your account") {
    auto to_signup = click_element(desk, page, ".acct-switch[data-modes=\"signin\"] [data-mode-link=\"signup\"]");
    ASSERT_TRUE(to_signup) << to_signup.error();
  }
  // A non-null offsetParent means the field is actually rendered, not just present in the DOM.
  ASSERT_TRUE(wait_for(page, "document.getElementById('acct-name').offsetParent !== null"));
  EXPECT_EQ(text_of(page, "acct-title"), "Create your account");
  ASSERT_TRUE(fill_fields(page, {{"acct-name", name}, {"acct-email", email}, {"acct-password", password}}));
  auto submitted = click_element(desk, page, "#acct-submit");
  ASSERT_TRUE(submitted) << submitted.error();
  ASSERT_TRUE(wait_for(page, "document.getElementById('acct-code').offsetParent !== null")) << shown_error(page);

  std::string address = email.substr(email.find_first_not_of(' '));
  address.erase(address.find_last_not_of(' ') + 1);
  std::transform(address.begin(), address.end(), address.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(text_of(page, "acct-title"), "Check your email");
  EXPECT_NE(text_of(page, "acct-subtitle").find(address), std::string::npos) << text_of(page, "acct-subtitle");
  // The hook runs while the code screen is shown and before the code is typed; the screenshot test
  // uses it.
  if (asking_for_the_code) asking_for_the_code();
  // The code is read from the server's outbox; the file's contents are printed when none is found.
  const auto code = server.last_code(address);
  ASSERT_TRUE(code) << testsupport::read_all(server.data_dir() / "outbox.txt");
  ASSERT_TRUE(fill_fields(page, {{"acct-code", *code}}));
  auto confirmed = click_element(desk, page, "#acct-submit");
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_TRUE(wait_for(page, kAppShown)) << shown_error(page);
}

// The server on this copy's port, a display and a fresh home.
class AccountApp : public ::testing::Test {
 protected:
  // A server or display that failed to start stops the test before any application is launched.
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(desk.ok()) << desk.error();
  }

  // Members are built in order, server, display, then a fresh home, all before SetUp runs.
  LocalBackendServer server{kPort, support::config().backend_publishable_key};
  VirtualDisplay desk{kDesk};
  AppHome home;
};

TEST_F(AccountApp, SignUpSignOutAndSignInAgainThroughThePages) {
  ASSERT_NO_FATAL_FAILURE(write_onboarded_settings(home));
  const auto auth_path = home.data_dir() / "auth.json";

  {
    // The scope ends this instance before the second start below reuses the same home.
    AppInstance app(desk, home, {.executable = kApp});
    auto opened = app.page("/index.html");
    ASSERT_TRUE(opened) << opened.error() << app.log();
    auto& page = **opened;

    // Onboarded, nobody signed in, a back end configured: sign-in first.
    ASSERT_TRUE(wait_for(page, kForcedSignIn)) << app.log();
    // The expected shape is a back end configured with no user signed in.
    EXPECT_EQ(auth_status(page), (json{{"ok", {{"configured", true}, {"user", nullptr}}}}));
    EXPECT_EQ(chip(page), "hidden");
    // No session file may exist before anyone signs in.
    EXPECT_FALSE(std::filesystem::exists(auth_path));

    ASSERT_NO_FATAL_FAILURE(
        sign_up_through_the_panel(desk, page, server, "Pat Page", "  Pat@Example.com ", "a long password"));
    auto status = auth_status(page);
    EXPECT_EQ(status["ok"]["user"]["email"], "pat@example.com") << status.dump();
    EXPECT_EQ(status["ok"]["user"]["name"], "Pat Page") << status.dump();
    EXPECT_EQ(chip(page), "PPat Page");  // the initial in the avatar, then the name
    EXPECT_TRUE(wait_for(page, "document.getElementById('toast').textContent === 'Email confirmed. Welcome to Quillora!'"));
    EXPECT_TRUE(wait_for(page, "!document.getElementById('page-home').hidden"));
    auto file = auth_file(home);
    ASSERT_TRUE(file.is_object()) << testsupport::read_all(auth_path);
    EXPECT_EQ(file["user"]["email"], "pat@example.com");
    EXPECT_EQ(file["user"]["name"], "Pat Page");
    EXPECT_EQ(file["user"]["id"], status["ok"]["user"]["id"]);
    // The session file must be readable by its owner only.
    EXPECT_EQ(testsupport::file_mode(auth_path), 0600u);
    // The first word of the account's name became the greeting's name.
    EXPECT_EQ(page.call("return (await invoke('get_settings')).user_name;"), (json{{"ok", "Pat"}}));

    // Sign out from the account tab, which the chip opens.
    auto to_account = click_element(desk, page, "#account-chip");
    ASSERT_TRUE(to_account) << to_account.error();
    ASSERT_TRUE(wait_for(page, "!document.getElementById('page-settings').hidden &&"
                               " document.getElementById('account-signed-in').offsetParent !== null"));
    EXPECT_EQ(text_of(page, "account-name"), "Pat Page");
    EXPECT_EQ(text_of(page, "account-email"), "pat@example.com");
    auto sign_out = click_element(desk, page, "#account-sign-out");
    ASSERT_TRUE(sign_out) << sign_out.error();
    ASSERT_TRUE(wait_for(page, "!document.getElementById('confirm-modal').hidden"));
    EXPECT_EQ(text_of(page, "confirm-title"), "Sign out of Quillora?");
    auto confirm = click_element(desk, page, "#confirm-ok");
    ASSERT_TRUE(confirm) << confirm.error();
    ASSERT_TRUE(wait_for(page, kForcedSignIn)) << app.log();
    EXPECT_EQ(auth_status(page), (json{{"ok", {{"configured", true}, {"user", nullptr}}}}));
    EXPECT_EQ(chip(page), "hidden");
    EXPECT_FALSE(std::filesystem::exists(auth_path));
    // The server ended the session: its refresh token is spent.
    support::HttpClient client;
    support::HttpRequest renew;
    renew.method = "POST";
    renew.url = server.base_url() + "/auth/v1/token?grant_type=refresh_token";
    renew.headers = {{"apikey", server.publishable_key()}, {"Content-Type", "application/json"}};
    renew.body = json{{"refresh_token", file["refresh_token"]}}.dump();
    renew.timeout = 10s;
    auto renewed = client.send(renew);
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_GE(renewed->status, 400) << renewed->body;

    // A wrong password is refused in the error line and nobody is signed in.
    ASSERT_TRUE(fill_fields(page, {{"acct-email", "pat@example.com"}, {"acct-password", "not the password"}}));
    auto wrong = click_element(desk, page, "#acct-submit");
    ASSERT_TRUE(wrong) << wrong.error();
    ASSERT_TRUE(wait_for(page, "!document.getElementById('acct-error').hidden"));
    EXPECT_EQ(shown_error(page), "Wrong email or password.");
    // A refused sign-in must leave the page on the forced sign-in step.
    EXPECT_TRUE(page.evaluate(kForcedSignIn).value_or(false).get<bool>());
    EXPECT_FALSE(std::filesystem::exists(auth_path));

    // The right one signs in again, with the name from the profile.
    ASSERT_TRUE(fill_fields(page, {{"acct-password", "a long password"}}));
    auto right = click_element(desk, page, "#acct-submit");
    ASSERT_TRUE(right) << right.error();
    ASSERT_TRUE(wait_for(page, kAppShown)) << shown_error(page);
    status = auth_status(page);
    EXPECT_EQ(status["ok"]["user"]["email"], "pat@example.com") << status.dump();
    EXPECT_EQ(status["ok"]["user"]["name"], "Pat Page") << status.dump();
    EXPECT_EQ(chip(page), "PPat Page");
    EXPECT_TRUE(wait_for(page, "document.getElementById('toast').textContent === 'Signed in as pat@example.com'"));
    file = auth_file(home);
    ASSERT_TRUE(file.is_object()) << testsupport::read_all(auth_path);
    EXPECT_EQ(file["user"]["email"], "pat@example.com");
    EXPECT_EQ(testsupport::file_mode(auth_path), 0600u);
  }

  // The next start finds the session and opens the application directly.
  AppInstance again(desk, home, {.executable = kApp});
  auto opened = again.page("/index.html");
  ASSERT_TRUE(opened) << opened.error() << again.log();
  ASSERT_TRUE(wait_for(**opened, kAppShown)) << again.log();
  EXPECT_EQ(chip(**opened), "PPat Page");
  EXPECT_EQ(auth_status(**opened)["ok"]["user"]["email"], "pat@example.com");
}

// The consent page of the server's Google stand-in, answered as a user
// would in the browser; gives where the browser is sent next.
std::string consent_in_browser(const LocalBackendServer& server, const std::string& authorize_url, const std::string& email,
                               const std::string& name) {
  // Posts the consent form as the browser would and returns the redirect target, or an error text
  // that then fails the caller's pattern check.
  auto answer = testsupport::answer_google_consent(server.base_url(), authorize_url,
                                                   "email=" + support::HttpClient::url_encode(email) +
                                                       "&name=" + support::HttpClient::url_encode(name) + "&action=allow",
                                                   false);
  if (!answer) return answer.error();
  // Only a 302 or 303 redirect counts as consent granted; any other status is reported with its
  // body.
  if (answer->status != 302 && answer->status != 303) return "consent answered " + std::to_string(answer->status) + answer->body;
  return answer->header("location").value_or("no location");
}

TEST_F(AccountApp, GoogleSignInThroughTheBrowserAndTheLoopbackCallback) {
  ASSERT_NO_FATAL_FAILURE(write_onboarded_settings(home));
  testsupport::FakeBrowser browser(home);
  AppInstance app(desk, home, {.executable = kApp});
  auto opened = app.page("/index.html");
  ASSERT_TRUE(opened) << opened.error() << app.log();
  auto& page = **opened;
  ASSERT_TRUE(wait_for(page, kForcedSignIn)) << app.log();

  // The redirect back must point at the loopback address; the port follows and varies.
  const std::string authorize_prefix =
      server.base_url() + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A";
  const char* kWaiting = "document.getElementById('acct-waiting').offsetParent !== null";
  const char* kIdle = "document.getElementById('acct-waiting').hidden && !document.getElementById('acct-google').disabled";

  // A first attempt, cancelled in the application: nothing is shown.
  auto google = click_element(desk, page, "#acct-google");
  ASSERT_TRUE(google) << google.error();
  ASSERT_TRUE(wait_for(page, kWaiting));
  auto first = browser.wait_for_address(0, 20s);
  ASSERT_TRUE(first) << app.log();
  EXPECT_TRUE(first->starts_with(authorize_prefix)) << *first;
  auto cancel = click_element(desk, page, "#acct-google-cancel");
  ASSERT_TRUE(cancel) << cancel.error();
  ASSERT_TRUE(wait_for(page, kIdle));
  // A cancelled attempt must show no error and stay on sign-in.
  EXPECT_EQ(shown_error(page), "");
  EXPECT_TRUE(page.evaluate(kForcedSignIn).value_or(false).get<bool>());

  // The second attempt goes through the browser.
  google = click_element(desk, page, "#acct-google");
  ASSERT_TRUE(google) << google.error();
  ASSERT_TRUE(wait_for(page, kWaiting));
  auto url = browser.wait_for_address(1, 20s);
  ASSERT_TRUE(url) << app.log();
  EXPECT_TRUE(url->starts_with(authorize_prefix)) << *url;
  // The authorize address must carry a PKCE challenge method.
  EXPECT_NE(url->find("&code_challenge_method=s256"), std::string::npos) << *url;
  EXPECT_TRUE(testsupport::shoot_main_window(desk, page, artifacts() / "signin-google-waiting.png"));

  const std::string callback = consent_in_browser(server, *url, "Gina@Example.com", "Gina Google");
  // The callback must go to the loopback listener on a port in this fixed range and carry an
  // authorization code.
  ASSERT_TRUE(std::regex_search(callback, std::regex("^http://127\\.0\\.0\\.1:4782[1-5]/auth/callback\\?.*code=")))
      << callback;
  // The test follows the redirect itself, as the browser would, and the application's listener
  // answers with its confirmation page.
  support::HttpClient client;
  support::HttpRequest back;
  back.url = callback;
  back.timeout = 20s;
  auto landed = client.send(back);
  ASSERT_TRUE(landed) << landed.error().message;
  EXPECT_EQ(landed->status, 200);
  EXPECT_NE(landed->body.find("You're signed in"), std::string::npos) << landed->body;

  ASSERT_TRUE(wait_for(page, kAppShown)) << shown_error(page) << app.log();
  EXPECT_TRUE(wait_for(page, kIdle));
  auto status = auth_status(page);
  EXPECT_EQ(status["ok"]["user"]["email"], "gina@example.com") << status.dump();
  EXPECT_EQ(status["ok"]["user"]["name"], "Gina Google") << status.dump();
  EXPECT_EQ(chip(page), "GGina Google");
  EXPECT_TRUE(wait_for(page, "document.getElementById('toast').textContent === 'Signed in as gina@example.com'"));
  auto file = auth_file(home);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["user"]["email"], "gina@example.com");
  EXPECT_EQ(page.call("return (await invoke('get_settings')).user_name;"), (json{{"ok", "Gina"}}));
  // After the callback the main window must still exist.
  EXPECT_TRUE(testsupport::main_window(desk, 5s).has_value());
}

// A few weeks of dictations over several applications, for the home,
// history and insights pages.
std::vector<store::Dictation> some_history() {
  const uint64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const char* apps[] = {"Firefox", "Terminal", "Text Editor", "Mail"};
  const char* texts[] = {
      "Let's move the design review to Thursday afternoon so everyone can join.",
      "git commit with a message that says the sign-in screen now remembers the address",
      "Dear Sam, thanks for the notes on the draft. I'll send the next version tomorrow.",
      "Remind me to buy oat milk, coffee beans and a birthday card for Aarav.",
      "The Kubernetes cluster restarts every night at two; nobody knows why yet.",
  };
  std::vector<store::Dictation> list;
  for (int i = 0; i < 24; ++i) {
    store::Dictation d;
    // Entries are 12 hours apart, the newest 1 hour ago and the oldest (i = 0) 23 × 12 h + 1 h
    // before now, about 11.5 days.
    d.at = now - uint64_t(23 - i) * 86'400'000ull / 2 - 3'600'000ull;
    d.text = texts[i % 5];
    // Words are counted as spaces plus one, which these single-spaced texts make exact.
    d.words = uint32_t(std::count(d.text.begin(), d.text.end(), ' ') + 1);
    // The recording length assumes 2.4 words per second.
    d.audio_secs = float(d.words) / 2.4f;
    // Latencies vary between 380 and 679 ms.
    d.latency_ms = 380 + uint32_t(i * 17 % 300);
    d.app = apps[i % 4];
    // Every third entry (i = 0, 3, …, 21) is local, so 8 of the 24 are local and 16 use the other
    // provider.
    d.provider = i % 3 ? "sarvam" : "local";
    // Six entries (i % 4 == 1) carry one dictionary fix each.
    d.dictionary_fixes = i % 4 == 1 ? 1 : 0;
    list.push_back(std::move(d));
  }
  return list;
}

TEST_F(AccountApp, EveryScreenOnTheDisplaySignedOutAndSignedIn) {
  store::Settings settings;
  settings.dictionary = {{"Quillora", "", "Product"}, {"Kubernetes", "koo-ber-net-eez", "Work"}, {"Aarav", "", "People"}};
  settings.replacements = {{"my address", "12 Harbour Road, Leith"}, {"brb", "be right back"}};
  ASSERT_NO_FATAL_FAILURE(write_onboarded_settings(home, settings));
  // The history is written before the application starts, so the home, history and insights pages
  // have data to draw.
  store::History history{home.data_dir() / "history.json", some_history()};
  ASSERT_TRUE(store::write_history_file(history).has_value());

  AppInstance app(desk, home, {.executable = kApp});
  auto opened = app.page("/index.html");
  ASSERT_TRUE(opened) << opened.error() << app.log();
  auto& page = **opened;
  ASSERT_TRUE(wait_for(page, kForcedSignIn)) << app.log();

  // Each shot is the window as drawn; the part that should hold the screen
  // (`region`, a selector) must not be one flat colour (an empty panel is
  // all one colour; the emptiest screens here are about 85 %).
  const auto shot = [&](const std::string& name, const std::string& region) {
    // The wait's result is ignored: after 5 s the shot is taken even if the toast is still up.
    wait_for(page, "document.getElementById('toast').hidden", 5s);  // a passing "Saved" is no part of the screen
    auto image = testsupport::shoot_main_window(desk, page, artifacts() / (name + ".png"));
    ASSERT_TRUE(image) << name << ": " << image.error();
    // The region's box is scaled by devicePixelRatio so it lines up with the screenshot's pixels.
    auto box = page.evaluate("(() => { const r = document.querySelector(" + js_text(region) +
                             ").getBoundingClientRect(); const k = window.devicePixelRatio || 1;"
                             " return [r.left * k, r.top * k, r.width * k, r.height * k].map(Math.round); })()");
    ASSERT_TRUE(box) << name << ": " << box.error();
    const auto part = testsupport::crop(*image, (*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    // The region must exceed 100 × 100 pixels, so a collapsed or hidden element fails here rather
    // than passing the flatness check.
    ASSERT_GT(part.width * part.height, 100 * 100) << name << ": " << box->dump();
    const double flat = testsupport::flat_share(part);
    std::cout << "[ shot ] " << name << ": " << region << " " << box->dump() << ", most frequent colour " << flat << "\n";
    // Below 95 % of a single colour counts as drawn content.
    EXPECT_LT(flat, 0.95) << name << " looks blank";
  };
  const auto title_is = [&](const std::string& title) {
    return wait_for(page, "document.getElementById('acct-title').textContent === " + js_text(title));
  };
  const auto click = [&](const std::string& selector) {
    auto r = click_element(desk, page, selector);
    ASSERT_TRUE(r) << r.error();
  };

  // Signed out: the sign-in screens.
  ASSERT_NO_FATAL_FAILURE(shot("01-signin", "#signin-panel"));
  ASSERT_NO_FATAL_FAILURE(click(".acct-switch[data-modes=\"signin\"] [data-mode-link=\"signup\"]"));
  ASSERT_TRUE(title_is("Create your account"));
  ASSERT_NO_FATAL_FAILURE(shot("02-signup", "#signin-panel"));
  ASSERT_NO_FATAL_FAILURE(click(".acct-switch[data-modes=\"signup\"] [data-mode-link=\"signin\"]"));
  ASSERT_TRUE(title_is("Welcome back"));
  ASSERT_NO_FATAL_FAILURE(click("[data-mode-link=\"forgot\"]"));
  ASSERT_TRUE(title_is("Forgot your password?"));
  ASSERT_TRUE(fill_fields(page, {{"acct-email", "sam@example.com"}}));
  ASSERT_NO_FATAL_FAILURE(shot("03-forgot", "#signin-panel"));
  // Submitting the forgot form with an address moves the panel to the new-password step.
  ASSERT_NO_FATAL_FAILURE(click("#acct-submit"));
  ASSERT_TRUE(title_is("Choose a new password")) << shown_error(page);
  ASSERT_NO_FATAL_FAILURE(shot("04-reset", "#signin-panel"));
  ASSERT_NO_FATAL_FAILURE(click("#acct-back-link"));
  ASSERT_TRUE(title_is("Welcome back"));
  // The code screen is shot through the hook, between sending the form and entering the code.
  ASSERT_NO_FATAL_FAILURE(sign_up_through_the_panel(desk, page, server, "Sam Shot", "sam@example.com", "a long password",
                                                    [&] { shot("05-code", "#signin-panel"); }));

  // Signed in: every page of the window.
  ASSERT_TRUE(wait_for(page, "document.getElementById('toast').hidden"));
  const auto go = [&](const std::string& page_name) {
    ASSERT_NO_FATAL_FAILURE(click(".sidebar [data-page=\"" + page_name + "\"]"));
    ASSERT_TRUE(wait_for(page, "!document.getElementById('page-" + page_name + "').hidden"));
  };
  const auto tab = [&](const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(click("[data-settings-tab=\"" + name + "\"]"));
    ASSERT_TRUE(wait_for(page, "!document.querySelector('[data-settings-pane=\"" + name + "\"]').hidden"));
  };
  ASSERT_TRUE(wait_for(page, "!document.getElementById('page-home').hidden"));
  ASSERT_NO_FATAL_FAILURE(shot("06-home", "#content"));
  // The assertion checks only that the script ran, since scrollIntoView returns nothing.
  ASSERT_TRUE(page.evaluate("document.getElementById('history-groups').scrollIntoView({block: 'start', behavior: 'instant'})"));
  ASSERT_NO_FATAL_FAILURE(shot("07-history", "#content"));
  ASSERT_NO_FATAL_FAILURE(go("insights"));
  ASSERT_NO_FATAL_FAILURE(shot("08-insights", "#content"));
  ASSERT_NO_FATAL_FAILURE(go("dictionary"));
  ASSERT_NO_FATAL_FAILURE(shot("09-dictionary", "#content"));
  ASSERT_NO_FATAL_FAILURE(go("snippets"));
  ASSERT_NO_FATAL_FAILURE(shot("10-snippets", "#content"));
  ASSERT_NO_FATAL_FAILURE(go("settings"));
  ASSERT_NO_FATAL_FAILURE(shot("11-settings-general", "#content"));
  ASSERT_NO_FATAL_FAILURE(click("#settings-edit-shortcuts"));
  ASSERT_TRUE(wait_for(page, "!document.getElementById('shortcuts-modal').hidden"));
  ASSERT_NO_FATAL_FAILURE(shot("12-shortcuts-dialog", "#shortcuts-modal"));
  ASSERT_NO_FATAL_FAILURE(click("#sc-done"));
  ASSERT_TRUE(wait_for(page, "document.getElementById('shortcuts-modal').hidden"));
  ASSERT_NO_FATAL_FAILURE(tab("account"));
  ASSERT_NO_FATAL_FAILURE(shot("13-settings-account", "#content"));
  ASSERT_NO_FATAL_FAILURE(click("#account-sign-out"));
  ASSERT_TRUE(wait_for(page, "!document.getElementById('confirm-modal').hidden"));
  ASSERT_NO_FATAL_FAILURE(shot("14-sign-out-confirm", "#confirm-modal"));
  // Cancelling the confirmation must leave the user signed in, which the chip check right after
  // confirms.
  ASSERT_NO_FATAL_FAILURE(click("#confirm-cancel"));
  ASSERT_TRUE(wait_for(page, "document.getElementById('confirm-modal').hidden"));
  EXPECT_EQ(chip(page), "SSam Shot") << "Cancel keeps the user signed in";
  ASSERT_NO_FATAL_FAILURE(tab("privacy"));
  ASSERT_NO_FATAL_FAILURE(shot("15-settings-privacy", "#content"));
  ASSERT_NO_FATAL_FAILURE(tab("about"));
  ASSERT_NO_FATAL_FAILURE(shot("16-settings-about-update-card", "#content"));

  // The models page is reached from the on-device engine's "Manage models".
  ASSERT_NO_FATAL_FAILURE(tab("general"));
  // Choosing the on-device engine shows its block, which holds the link to the models page.
  ASSERT_NO_FATAL_FAILURE(click("#engine-local"));
  ASSERT_NO_FATAL_FAILURE(click("#engine-local-block a[data-goto=\"models:local\"]"));
  ASSERT_TRUE(wait_for(page, "!document.getElementById('page-models').hidden"));
  ASSERT_NO_FATAL_FAILURE(shot("17-models-local", "#content"));
  ASSERT_NO_FATAL_FAILURE(click("[data-models-tab=\"cloud\"]"));
  ASSERT_TRUE(wait_for(page, "!document.getElementById('models-pane-cloud').hidden"));
  ASSERT_NO_FATAL_FAILURE(shot("18-models-cloud", "#content"));
  ASSERT_NO_FATAL_FAILURE(go("settings"));
  // Switching to the cloud engine must show the ready status and be saved as the cloud provider in
  // the settings.
  ASSERT_NO_FATAL_FAILURE(click("#engine-cloud"));
  EXPECT_TRUE(wait_for(page, "document.getElementById('status-title').textContent === 'Ready to dictate'"));
  EXPECT_EQ(page.call("return (await invoke('get_settings')).stt_provider;"), (json{{"ok", "sarvam"}}));
}

}  // namespace
