// Start-up rules: whether a start shows the main window, the --autostart
// flag, the tray menu's handler and the close handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/setup.hpp"
#include "shell/events.hpp"
#include "shell/windows.hpp"

namespace {

TEST(AutostartFlag, OnlyTheExactArgumentCounts) {
  // Every element, the program path included, is compared for exact byte equality with
  // "--autostart": a different case, a suffix, a leading blank, a single dash or an embedded NUL
  // all miss, and an empty list gives false.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/opt/quillora"}, false},
      {{"/opt/quillora", "--autostart"}, true},
      {{"--autostart"}, true},  // the program path counts too
      {{"/opt/quillora", "--other", "--autostart"}, true},
      {{"/opt/quillora", "--Autostart"}, false},
      {{"/opt/quillora", "--autostart=1"}, false},
      {{"/opt/quillora", " --autostart"}, false},
      {{"/opt/quillora", "-autostart"}, false},
      {{"/opt/quillora", std::string("--autostart\0", 12)}, false},
      {{}, false},
  };
  for (const auto& [args, expected] : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_EQ(app::has_autostart_flag(args), expected) << joined;
  }
}

// The facts a start is decided on, and which probes the rule may ask.
struct StartCase {
  const char* name;
  bool autostart;
  bool onboarded;
  bool session;
  store::SttProvider provider;
  bool model_installed;
  bool input_monitoring;
  bool show_main;
  // The probes the rule called, in call order, so the test checks where it stops as well as its
  // answer.
  std::vector<std::string> probes;  // in order
};

TEST(ShowMainRule, HiddenOnlyForAnAutostartWithEverythingInPlace) {
  using store::SttProvider;
  const std::vector<std::string> all = {"session", "model", "input_monitoring"};
  const std::vector<std::string> no_model = {"session", "input_monitoring"};
  // A plain start, or an autostart before onboarding, shows the window without asking anything;
  // otherwise session, speech and input monitoring are asked in that order, stopping at the first
  // false one, and the window stays hidden only when all three hold.
  const StartCase cases[] = {
      {"plain start, all in place", false, true, true, SttProvider::Local, true, true, true, {}},
      {"plain start, nothing set up", false, false, false, SttProvider::Sarvam, false, false, true, {}},
      {"autostart before the guide", true, false, true, SttProvider::Sarvam, true, true, true, {}},
      {"autostart, no session", true, true, false, SttProvider::Local, true, true, true, {"session"}},
      {"autostart, local model installed", true, true, true, SttProvider::Local, true, true, false, all},
      {"autostart, local model missing", true, true, true, SttProvider::Local, false, true, true,
       {"session", "model"}},
      {"autostart, cloud and no model", true, true, true, SttProvider::Sarvam, false, true, false, no_model},
      {"autostart, no input monitoring", true, true, true, SttProvider::Local, true, false, true, all},
      {"autostart, cloud, no input monitoring", true, true, true, SttProvider::Sarvam, false, false, true, no_model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Settings settings;
    settings.onboarded = c.onboarded;
    settings.stt_provider = c.provider;
    settings.local_model = "small";
    std::vector<std::string> probes;
    std::string model_asked;
    app::ShowMainInputs in;
    in.autostart = c.autostart;
    in.onboarded = c.onboarded;
    in.session_loaded = [&] {
      probes.push_back("session");
      return c.session;
    };
    // speech_engine_ready calls the model probe only for the local provider; a cloud provider
    // counts as ready without it, which is why the cloud rows expect no "model" probe.
    in.speech_ready = [&] {
      return app::speech_engine_ready(settings, [&](const std::string& local_model) {
        probes.push_back("model");
        model_asked = local_model;
        return c.model_installed;
      });
    };
    in.input_monitoring = [&] {
      probes.push_back("input_monitoring");
      return c.input_monitoring;
    };
    EXPECT_EQ(app::should_show_main(in), c.show_main);
    EXPECT_EQ(probes, c.probes);
    // When the model probe runs it must be given settings.local_model.
    if (!model_asked.empty()) {
      EXPECT_EQ(model_asked, "small");
    }
  }
}

// Records window requests and events in one timeline.
class Recorder : public shell::WindowBackend {
 public:
  std::vector<std::string> log;
  // Only "main" and "overlay" exist, so handlers see both windows; the remaining overrides do
  // nothing, so only show and hide requests enter the log.
  bool exists(std::string_view label) override { return label == "main" || label == "overlay"; }
  void show(std::string_view label) override { log.push_back("show " + std::string(label)); }
  void hide(std::string_view label) override { log.push_back("hide " + std::string(label)); }
  void set_geometry(std::string_view, shell::Rect) override {}
  void set_ignore_cursor(std::string_view, bool) override {}
  void set_overlay_active(bool) override {}
  std::optional<shell::Rect> monitor_under_pointer() override { return std::nullopt; }
};

class Handlers : public testing::Test {
 protected:
  // The backend and event sink are process-wide; SetUp installs them and TearDown clears them so
  // they don't carry into later tests.
  void SetUp() override {
    recorder_ = std::make_shared<Recorder>();
    shell::set_window_backend(recorder_);
    // Events go into the same log as window requests, so the order of "show main" and the emit is
    // checked too.
    shell::set_event_sink([this](std::string_view target, std::string_view name, const nlohmann::json& payload) {
      recorder_->log.push_back("emit " + std::string(target) + " " + std::string(name) + " " + payload.dump());
    });
  }
  void TearDown() override {
    shell::set_event_sink(nullptr);
    shell::set_window_backend(nullptr);
  }
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(Handlers, TrayEntriesDoWhatTheyName) {
  struct Case {
    const char* id;
    std::vector<std::string> log;
    std::vector<int> exits;
  };
  // "open" shows main; "updates" shows main, then sends check-updates to main with a null payload;
  // "quit" calls the exit callback with 0; any other id does nothing.
  const Case cases[] = {
      {"open", {"show main"}, {}},
      {"updates", {"show main", "emit main check-updates null"}, {}},
      {"quit", {}, {0}},
      // Ids are compared byte for byte.
      {"Open", {}, {}},
      {"QUIT", {}, {}},
      {"updates ", {}, {}},
      {"", {}, {}},
      {"settings", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    recorder_->log.clear();
    std::vector<int> exits;
    app::on_menu_event(c.id, [&](int code) { exits.push_back(code); });
    EXPECT_EQ(recorder_->log, c.log);
    EXPECT_EQ(exits, c.exits);
  }
}

TEST_F(Handlers, ClosingMainHidesItAndOtherWindowsClose) {
  // Closing main is taken over (true) and turned into a hide; other labels, "Main" included,
  // return false and touch no window.
  EXPECT_TRUE(app::on_close_requested("main"));
  EXPECT_EQ(recorder_->log, std::vector<std::string>{"hide main"});
  recorder_->log.clear();
  EXPECT_FALSE(app::on_close_requested("overlay"));
  EXPECT_FALSE(app::on_close_requested("Main"));
  EXPECT_TRUE(recorder_->log.empty());
}

TEST(HandlersWithoutShell, WithoutWindowsOnlyTheWindowRequestsAreDropped) {
  // With no backend the window requests are dropped, but the close rule, the emitted event and the
  // exit still happen.
  shell::set_window_backend(nullptr);
  std::vector<std::string> events;
  shell::set_event_sink([&](std::string_view target, std::string_view name, const nlohmann::json&) {
    events.push_back(std::string(target) + " " + std::string(name));
  });
  // Main is still never closed, only hidden once there is something to hide.
  EXPECT_TRUE(app::on_close_requested("main"));
  EXPECT_FALSE(app::on_close_requested("overlay"));
  // The tray's entries still do their part that needs no window.
  std::vector<int> exits;
  app::on_menu_event("open", [&](int code) { exits.push_back(code); });
  EXPECT_TRUE(events.empty());
  app::on_menu_event("updates", [&](int code) { exits.push_back(code); });
  EXPECT_EQ(events, std::vector<std::string>{"main check-updates"});
  EXPECT_TRUE(exits.empty());
  app::on_menu_event("quit", [&](int code) { exits.push_back(code); });
  EXPECT_EQ(exits, std::vector<int>{0});
  shell::set_event_sink(nullptr);
}

}  // namespace
