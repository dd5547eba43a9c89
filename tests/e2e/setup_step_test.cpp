// The setup step in the built application: unusable files fall back without
// being touched, and a hand reinstall of the same version resets models,
// session and the guide.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "speech/model_catalogue.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/json.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Wraps a value the way a successful bridge call answers, so a whole reply from invoke can be
// compared with one expected JSON value.
json ok(const json& v) { return json{{"ok", v}}; }

TEST(SetupStep, UnusableFilesGiveDefaultsAndStayAsTheyAre) {
  testsupport::VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  testsupport::AppHome home;
  const auto data = home.data_dir();
  fs::create_directories(data);
  // A known model name the settings cannot use, a broken history and a
  // session file that is not a session.
  store::Settings settings;
  settings.local_model = "medium";
  settings.user_name = "Ada";
  settings.onboarded = true;
  // The exact text is kept so that the later byte-for-byte check proves that start did not rewrite
  // the file it read.
  const std::string settings_text = store::settings_text(settings);
  testsupport::write_all(data / "settings.json", settings_text);
  testsupport::write_all(data / "history.json", "[{\"at\": 1, ");
  testsupport::write_all(data / "auth.json", "{\"access_token\": 5}");

  testsupport::AppInstance app(desk, home);
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto got = (*page)->call("return await invoke('get_settings');");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  // Only the field the settings cannot use falls back to "auto"; the name and the finished guide
  // in the same file survive.
  EXPECT_EQ(got["ok"]["local_model"], "auto");
  EXPECT_EQ(got["ok"]["user_name"], "Ada");
  EXPECT_EQ(got["ok"]["onboarded"], true);
  EXPECT_EQ((*page)->call("return await invoke('get_history');"), ok(json::array()));

  // Start read defaults from these files, yet each must still hold exactly what was written: the
  // broken history and the odd session are left as they are, not repaired or emptied.
  EXPECT_EQ(testsupport::read_all(data / "settings.json"), settings_text);
  EXPECT_EQ(testsupport::read_all(data / "history.json"), "[{\"at\": 1, ");
  EXPECT_EQ(testsupport::read_all(data / "auth.json"), "{\"access_token\": 5}");
  // Nothing else was written at start.
  EXPECT_FALSE(fs::exists(data / "models"));
}

// Copies `from` to `to` as a new file (a new inode), the way a hand
// reinstall replaces the application.
void install_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // Writing a sibling ".new" and renaming it over `to` gives the path a new inode in one step,
  // instead of rewriting the old file in place.
  const fs::path tmp = to.string() + ".new";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  // owner_all gives the owner read, write and execute, so the copy can be started.
  fs::permissions(tmp, fs::perms::owner_all);
  fs::rename(tmp, to);
}

TEST(SetupStep, AHandReinstallOfTheSameVersionStartsLikeANewInstall) {
  testsupport::VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  testsupport::AppHome home;
  const auto data = home.data_dir();
  // A path under the test home stands in for the applications folder; every start in this test
  // uses this copy, not the build output.
  const auto installed = home.path() / "Applications" / "Quillora" / "quillora";
  install_copy(testsupport::quillora_binary(), installed);

  // First start from the applications folder: only the install record.
  {
    // This instance is destroyed at the closing brace, so the install record checked below is what
    // that first start left behind.
    testsupport::AppInstance first(desk, home, {.executable = installed});
    auto page = first.page("/index.html");
    ASSERT_TRUE(page) << page.error() << first.log();
  }
  ASSERT_TRUE(fs::exists(data / "install.json"));

  store::Settings settings;
  settings.onboarded = true;
  settings.local_model = "small";
  settings.user_name = "Ada";
  ASSERT_TRUE(store::write_settings_file(data / "settings.json", settings));
  fs::create_directories(data / "models");
  testsupport::write_all(data / "models" / "ggml-base.bin", "weights");
  testsupport::write_all(data / "auth.json", "{}");
  testsupport::write_all(data / "history.json", "[]");

  // The same binary is copied again: the version is unchanged, but the file is new.
  install_copy(testsupport::quillora_binary(), installed);
  // A login start normally stays hidden when everything is in place, so a shown main window here
  // shows that the reset sent the application back to the guide.
  testsupport::AppInstance second(desk, home, {.args = {"--autostart"}, .executable = installed});
  auto page = second.page("/index.html");
  ASSERT_TRUE(page) << page.error() << second.log();

  // Downloaded models and the session are removed, while the history survives the reset.
  EXPECT_FALSE(fs::exists(data / "models"));
  EXPECT_FALSE(fs::exists(data / "auth.json"));
  EXPECT_TRUE(fs::exists(data / "history.json")) << "the history is kept";
  auto saved = store::load_settings_file(data / "settings.json");
  EXPECT_TRUE(saved.parsed);
  // The guide is reset and the model goes back to "auto", but the user name is kept.
  EXPECT_FALSE(saved.settings.onboarded);
  EXPECT_EQ(saved.settings.local_model, "auto");
  EXPECT_EQ(saved.settings.user_name, "Ada");
  auto got = (*page)->call("return await invoke('get_settings');");
  EXPECT_EQ(got["ok"]["onboarded"], false);
  // Back to the guide: the window is shown even though this is a login start.
  bool shown = false;
  // Polls up to 100 times at 50 ms, about 5 s; a width of at least 900 picks out the main window
  // from any smaller window with the same title.
  for (int i = 0; i < 100 && !shown; ++i) {
    for (const auto& w : desk.windows_titled("Quillora")) shown = shown || (w.width >= 900 && w.viewable);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);
}

bool main_viewable(const testsupport::VirtualDisplay& desk) {
  for (const auto& w : desk.windows_titled("Quillora")) {
    if (w.width >= 900 && w.viewable) return true;
  }
  return false;
}

TEST(SetupStep, AnAutostartStaysHiddenOnlyWithEverythingInPlace) {
  // Each case pairs the state prepared on disk with the expected outcome, `hidden`, for a login
  // start.
  struct Case {
    const char* name;
    bool onboarded;
    bool session;
    store::SttProvider provider;
    bool model;
    bool hidden;
  };
  const Case cases[] = {
      {"cloud with a session", true, true, store::SttProvider::Sarvam, false, true},
      {"on-device model installed", true, true, store::SttProvider::Local, true, true},
      {"no session", true, false, store::SttProvider::Sarvam, true, false},
      {"on-device model missing", true, true, store::SttProvider::Local, false, false},
      {"guide not finished", false, true, store::SttProvider::Sarvam, true, false},
  };
  testsupport::VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::AppHome home;
    const auto data = home.data_dir();
    store::Settings settings;
    settings.onboarded = c.onboarded;
    settings.stt_provider = c.provider;
    // The model file written below is named for this model.
    settings.local_model = "base";
    ASSERT_TRUE(store::write_settings_file(data / "settings.json", settings));
    if (c.session) home.write_offline_session("ada@example.com");
    if (c.model) {
      // Counts as installed by its size; its content is never read here.
      fs::create_directories(data / "models");
      const auto file = data / "models" / "ggml-base.bin";
      { std::ofstream(file.string()) << ""; }
      // The resize makes the file exactly the catalogue's threshold size for "base", filled with
      // zeros.
      fs::resize_file(file, speech::installed_threshold("base"));
    }
    testsupport::AppInstance app(desk, home, {.args = {"--autostart"}});
    auto page = app.page("/index.html");
    ASSERT_TRUE(page) << page.error() << app.log();
    bool shown = false;
    // Polls about 1.5 s (30 × 50 ms), so each hidden case waits the full time before it passes.
    for (int i = 0; i < 30 && !shown; ++i) {
      shown = main_viewable(desk);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(shown, !c.hidden) << app.log();
    // Whether or not the window stayed hidden, a prepared session must not be emptied by the
    // start.
    if (c.session) {
      EXPECT_EQ(testsupport::read_all(data / "auth.json").empty(), false);
    }
  }
}

}  // namespace
