/*
 * Drives the application's command table through support::dispatch and checks the answers the page
 * would get and the lines written to stderr. A fixture registers a fresh AppState in a temporary
 * directory, holding two history entries, before each test and unregisters it afterwards, so
 * commands read and write only there. call() turns the reply callback into a value by waiting on a
 * promise, and only when dispatch says the name was handled. The tests cover argument-error texts,
 * settings and history files, one log line per failure under its subsystem tag, secret values kept
 * out of that line, and refusal to build a table without an engine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "account/backend_request.hpp"
#include "store/app_state.hpp"
#include "app/commands.hpp"
#include "platform/login_item.hpp"
#include "store/history.hpp"
#include "support/temp_dir.hpp"

using support::Answer;
using support::Call;
using testsupport::TempDir;

namespace {

struct Outcome {
  bool handled = false;
  Answer answer;
};

// The application's table on the system's services, without a models folder.
const support::CommandTable& table() {
  // Built once on first use and shared by every test; tests differ only in the AppState the
  // fixture registers.
  static const support::CommandTable t = app::make_command_table(app::system_command_services({}));
  return t;
}

Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  std::promise<Answer> p;
  auto fut = p.get_future();
  Outcome o;
  o.handled = support::dispatch(table(), Call{name, std::move(args), "main"},
                            [&p](Answer a) { p.set_value(std::move(a)); });
  // Waiting is skipped for an unhandled name, whose reply is never given; for a handled one the
  // promise also carries a reply made on another thread.
  if (o.handled) o.answer = fut.get();
  return o;
}

// An Answer tests true when it holds a value, so a success gives "".
std::string error_of(const Outcome& o) { return o.answer ? "" : o.answer.error(); }

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without '\n' is still checked; a trailing newline adds no empty line because the
    // loop stops at text.size().
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

class Commands : public testing::Test {
 protected:
  void SetUp() override {
    auto st = std::make_shared<store::AppState>();
    // Nothing is written here, so a test can tell whether a command created a file.
    st->data_dir = dir.path() / "com.vantorel.app";
    st->settings_path = st->data_dir / "settings.json";
    st->history.path = st->data_dir / "history.json";
    st->history.entries = {store::Dictation{10, 1, 1.0f, 5, "a", "local", false, 0, "one"},
                           store::Dictation{20, 1, 1.0f, 5, "a", "local", false, 0, "two"}};
    // Commands use the registered state; TearDown clears it so no later call reaches the deleted
    // temporary folder.
    store::register_app_state(st);
    state = st;
  }
  void TearDown() override { store::register_app_state(nullptr); }

  TempDir dir;
  std::shared_ptr<store::AppState> state;
};

}  // namespace

TEST_F(Commands, StandardErrorTexts) {
  struct Case {
    const char* name;
    nlohmann::json args;
    bool handled;
    std::string text;
  };
  // Names match exactly, so a different case or a trailing blank is not handled. Argument errors
  // name the key and the command and carry the parser's message for a u64, a boolean or an enum,
  // the last listing the four allowed hotkeys.
  const Case cases[] = {
      {"Get_Settings", {}, false, ""},
      {"get_settings ", {}, false, ""},
      {"no_such_command", {}, false, ""},
      {"delete_dictation", nlohmann::json::object(), true, "command delete_dictation missing required key at"},
      {"delete_dictation", {{"at", -5}}, true,
       "invalid args `at` for command `delete_dictation`: invalid value: integer `-5`, expected u64"},
      {"delete_dictation", {{"at", 1.5}}, true,
       "invalid args `at` for command `delete_dictation`: invalid type: floating point `1.5`, expected u64"},
      {"set_launch_at_login", {{"enabled", "true"}}, true,
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"true\", expected a boolean"},
      {"save_settings", {{"settings", {{"hotkey", "caps_lock"}}}}, true,
       "invalid args `settings` for command `save_settings`: unknown variant `caps_lock`, expected one of `fn`, "
       "`right_command`, `right_option`, `right_control`"},
  };
  for (const auto& c : cases) {
    auto o = call(c.name, c.args);
    EXPECT_EQ(o.handled, c.handled) << c.name;
    if (c.handled) {
      EXPECT_FALSE(o.answer.has_value()) << c.name;
      EXPECT_EQ(error_of(o), c.text) << c.name;
    }
  }
  EXPECT_EQ(support::not_found_text("Get_Settings"), "Command Get_Settings not found");
  // The name is inserted unchanged, so a trailing blank shows as a double space.
  EXPECT_EQ(support::not_found_text("get_settings "), "Command get_settings  not found");
}

TEST_F(Commands, SaveSettingsWritesFileThenMemory) {
  auto o = call("save_settings", {{"settings", {{"vocabulary", {"Quillora"}}, {"onboarded", true}}}});
  ASSERT_TRUE(o.answer) << error_of(o);
  EXPECT_TRUE(o.answer->is_null());
  auto got = call("get_settings");
  ASSERT_TRUE(got.answer);
  // get_settings answers every field in a fixed order with defaults filled in; a vocabulary word
  // becomes a dictionary entry with empty hint and category.
  EXPECT_EQ(got.answer->dump(),
            R"({"stt_provider":"sarvam","stt_language":"","local_model":"auto","hotkey":"fn","max_recording_mins":20,)"
            R"("dictionary":[{"word":"Quillora","hint":"","category":""}],"replacements":[],"save_history":true,)"
            R"("user_name":"","onboarded":true})");
  // The file on disk must equal the copy in memory.
  EXPECT_EQ(store::read_settings_file(state->settings_path), state->settings_copy());
}

TEST_F(Commands, SaveSettingsFailureKeepsMemory) {
  // A folder where the file should be makes the write fail.
  std::filesystem::create_directories(state->settings_path);
  auto o = call("save_settings", {{"settings", {{"onboarded", true}}}});
  EXPECT_FALSE(o.answer);
  EXPECT_FALSE(error_of(o).empty());
  // The file is written before memory is updated, so a failed write leaves onboarded false in
  // memory.
  EXPECT_FALSE(state->settings_copy().onboarded);
}

TEST_F(Commands, HistoryCommands) {
  auto h = call("get_history");
  ASSERT_TRUE(h.answer);
  ASSERT_EQ(h.answer->size(), 2u);
  EXPECT_EQ((*h.answer)[0].begin().key(), "at");  // stored member order

  // An unknown time fails with a fixed text and does not create the history file.
  EXPECT_EQ(error_of(call("delete_dictation", {{"at", 99}})), "That dictation was already deleted");
  EXPECT_FALSE(std::filesystem::exists(state->history.path));

  auto del = call("delete_dictation", {{"at", 10}});
  ASSERT_TRUE(del.answer) << error_of(del);
  EXPECT_EQ(store::read_history_file(state->history.path).size(), 1u);

  // clear_history succeeds twice in a row and leaves the file holding an empty array.
  ASSERT_TRUE(call("clear_history").answer);
  ASSERT_TRUE(call("clear_history").answer);
  EXPECT_EQ(testsupport::read_all(state->history.path), "[]");
}

TEST_F(Commands, AppAndMachineInfo) {
  auto info = call("app_info");
  ASSERT_TRUE(info.answer);
  // "version" must come first; data_dir ends with the fixture's folder name.
  EXPECT_EQ(info.answer->begin().key(), "version");
  EXPECT_EQ((*info.answer)["version"], "0.2.4");
  EXPECT_TRUE((*info.answer)["data_dir"].get<std::string>().ends_with("com.vantorel.app"));
  EXPECT_EQ(*call("platform_name").answer, "linux");
  auto m = call("machine_info");
  ASSERT_TRUE(m.answer);
  EXPECT_GT((*m.answer)["ram_gb"].get<double>(), 0.0);
}

TEST_F(Commands, PermissionsAnswerThreeBooleansInOrder) {
  auto p = call("get_permissions");
  ASSERT_TRUE(p.answer);
  std::vector<std::string> keys;
  for (auto it = p.answer->begin(); it != p.answer->end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it.value().is_boolean());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "input_monitoring", "microphone"}));
  // An unknown permission kind answers null rather than an error.
  EXPECT_TRUE(call("request_permission", {{"kind", "misspelt"}}).answer->is_null());
  auto mic = call("request_microphone");  // a task: answers from a runtime thread
  ASSERT_TRUE(mic.answer);
  EXPECT_TRUE(mic.answer->is_boolean());
}

TEST(CommandBoundary, AFailureIsLoggedOnceWithItsCausesAndAnswersItsText) {
  support::CommandTable table;
  support::CommandGroup group(table, "demo");
  // A failure pairs the text the page gets with a chain of causes; the log line joins the text and
  // each cause with ": " under the group's tag.
  group.add("fails", support::Runs::MainThread, [](const Call&) -> support::Reply {
    return support::fail("Couldn't do it.", support::Error("the disk said no", support::Error("errno 28")));
  });
  group.add("works", support::Runs::MainThread, [](const Call&) -> support::Reply { return 7; });
  std::vector<Answer> answers;
  // stderr is captured across both calls, so the successful command must log nothing.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(support::dispatch(table, Call{"fails", nlohmann::json::object(), "main"},
                                [&](Answer a) { answers.push_back(std::move(a)); }));
  ASSERT_TRUE(support::dispatch(table, Call{"works", nlohmann::json::object(), "main"},
                                [&](Answer a) { answers.push_back(std::move(a)); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[demo] fails failed: Couldn't do it.: the disk said no: errno 28\n");
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error(), "Couldn't do it.");
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(*answers[1], 7);
}

TEST_F(Commands, FailuresOfEachSubsystemAreLoggedOnceUnderItsTag) {
  // Nothing listens on the discard port: the sign-in server cannot be reached.
  account::set_backend(account::Backend{"http://127.0.0.1:9", "sb_publishable_x"});
  std::filesystem::create_directories(state->history.path);  // a folder where the file should be
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string text;    // the answer, as the page gets it
    std::string logged;  // the start of the one line on stderr
    bool has_cause;      // the line goes on with ": " and a cause
  };
  const std::string cant_reach = std::string(account::kCantReachSignIn);
  // Each subsystem logs under its own tag. Rows with an empty text don't pin the answer, only the
  // start of the log line.
  const Case cases[] = {
      {"clear_history", {}, "", "[app] clear_history failed: ", false},
      {"delete_dictation", {{"at", -5}},
       "invalid args `at` for command `delete_dictation`: invalid value: integer `-5`, expected u64",
       "[app] delete_dictation failed: invalid args `at` for command `delete_dictation`: invalid value: integer "
       "`-5`, expected u64",
       false},
      {"sign_in", {{"email", "ada@example.com"}, {"password", "a long password"}}, cant_reach,
       "[account] sign_in failed: " + cant_reach + ": ", true},
      {"resend_code", {{"email", "nope"}}, "Enter a valid email address.",
       "[account] resend_code failed: Enter a valid email address.", false},
      {"delete_model", {{"id", "huge"}}, "Unknown model 'huge'", "[speech] delete_model failed: Unknown model 'huge'",
       false},
      {"stop_test_recording", {}, "Not recording", "[dictation] stop_test_recording failed: Not recording", false},
      // The test build's update endpoint is the discard port too.
      {"check_update", {}, "", "[update] check_update failed: could not reach the update server: ", false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto o = call(c.name, c.args);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.handled) << c.name;
    ASSERT_FALSE(o.answer.has_value()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(error_of(o), c.text) << c.name;
    }
    const auto lines = lines_with(err, std::string(c.name) + " failed");
    // Exactly one matching line means the failure is logged once, not at each layer it passes.
    ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << err;
    // The page's text, then the causes the page never sees.
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(error_of(o)), std::string::npos) << lines[0];
    // With a cause the line must run past the prefix; with a fixed text and no cause it must be
    // exactly the prefix.
    if (c.has_cause) {
      EXPECT_GT(lines[0].size(), c.logged.size()) << lines[0];
    } else if (!c.text.empty()) {
      EXPECT_EQ(lines[0], c.logged);
    }
  }
  // The backend is process-wide, so the configured one is put back for later tests.
  account::set_backend(account::Backend::from_config());
}

TEST_F(Commands, SecretArgumentsNeverReachTheLog) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string secret;  // as it would appear in the error text
  };
  // A number, boolean or float where a secret string belongs makes the parser quote the value in
  // its refusal; the page keeps that text, while the one logged line must not contain it.
  const Case cases[] = {
      // A secret of the wrong type is named in the refusal the page gets.
      {"sign_in", {{"email", "ada@example.com"}, {"password", 31415926}}, "31415926"},
      {"confirm_email", {{"email", "ada@example.com"}, {"code", 271828}}, "271828"},
      {"reset_password", {{"email", "ada@example.com"}, {"code", "123456"}, {"password", true}}, "boolean `true`"},
      {"sign_up", {{"email", "ada@example.com"}, {"password", 5.75}, {"name", "Ada"}}, "5.75"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto o = call(c.name, c.args);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(o.answer.has_value()) << c.name;
    // The page's text is unchanged; only the log line hides the value.
    EXPECT_NE(error_of(o).find(c.secret), std::string::npos) << error_of(o);
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
    EXPECT_EQ(lines_with(err, std::string(c.name) + " failed").size(), 1u) << err;
  }
}

// The engine's commands (save_settings' preload, delete_model,
// stop_test_recording) would have nothing to run on: a table without an
// engine is refused when it is built, not when one of them is called.
TEST(CommandTable, IsNotBuiltWithoutAnEngine) {
  // The threadsafe style re-executes the test binary for the death test, which tolerates threads
  // already started by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  app::CommandServices services = app::system_command_services({});
  services.engine = nullptr;
  // make_command_table must abort with this internal message when the engine is null.
  EXPECT_DEATH((void)app::make_command_table(services), R"(\[internal\] the command table was given no on-device engine)");
}
