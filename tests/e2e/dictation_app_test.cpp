// The road of a dictation with the real application binary: Right Control
// injected by key code (XTest) on a desktop with a window manager and a
// compositor, spoken audio played into a virtual microphone, a GTK text field
// of another process focused, and the clipboard holding a text and a picture.
// The application's back end is the in-process fake on this build's own port;
// a signed-in session makes the cloud path the effective one, and the fake
// transcription function answers every clip with one known sentence, so the
// pasted text is known while the audio really went through the microphone.
// The overlay page is watched through the inspector: a listener of its own
// for `hud` and `level`, and the pill's state and timer as the page drew them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "account/session.hpp"
#include "support/app_config.hpp"
#include "store/settings.hpp"
#include "support/files.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_transcribe.hpp"
#include "support/gtk_peer.hpp"
#include "support/held_at_connect.hpp"
#include "support/port_turn.hpp"
#include "support/virtual_mic.hpp"
#include "support/xvfb_for_dictation.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;

const int kPort = QUILLORA_DICTATION_E2E_PORT;
constexpr const char* kSpoken = "hello from the microphone";
// What the fake transcription function answers for every clip.
constexpr const char* kTranscript = "Hello from the microphone, café au lait.";
constexpr uint32_t kTranscriptWords = 7;
constexpr const char* kUserText = "user's text";
constexpr const char* kPasteFailed = "Couldn't paste into the app. The text is on the clipboard.";


std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "dictation-app";
  std::filesystem::create_directories(dir);
  return dir;
}

// The 16-bit samples of a WAV file's data chunk.
std::vector<int16_t> wav_samples(const std::string& wav) {
  std::vector<int16_t> out;
  size_t p = 12;
  while (p + 8 <= wav.size()) {
    uint32_t size = 0;
    std::memcpy(&size, wav.data() + p + 4, 4);
    if (wav.compare(p, 4, "data") == 0) {
      const size_t n = std::min<size_t>(size, wav.size() - p - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), wav.data() + p + 8, n * 2);
      return out;
    }
    p += 8 + size + (size & 1);
  }
  return out;
}

int peak_of(const std::vector<int16_t>& s) {
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
  return peak;
}

// Installed into the overlay page before the first key press: the `hud`
// events ("state" or "state:message") and `level` values as a listener of
// the page's own bridge sees them, and the pill's state (with the error
// text) and the timer text each time the page changed them.
const char* kRecorder = R"js(
  const seen = window.__dictation = { hud: [], levels: [], pill: [], timer: [] };
  await listen('hud', (p) => seen.hud.push(p && p.message ? p.state + ':' + p.message : p && p.state));
  await listen('level', (v) => seen.levels.push(v));
  const pill = document.getElementById('pill');
  const text = document.getElementById('pill-text');
  const timer = document.getElementById('timer');
  new MutationObserver(() => {
    const state = pill.dataset.state;
    seen.pill.push(state === 'error' ? state + ':' + text.textContent : state);
  }).observe(pill, { attributes: true, attributeFilter: ['data-state'] });
  new MutationObserver(() => seen.timer.push(timer.textContent))
      .observe(timer, { childList: true, characterData: true, subtree: true });
  return true;
)js";

class DictationApp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(turn.ok()) << "no lock for port " << kPort;
    ASSERT_TRUE(desk.ok()) << desk.error();
    png = dir / "picture.png";
    png_bytes = testsupport::make_png(png);
    ASSERT_FALSE(png_bytes.empty());
    wav = testsupport::speech_wav(kSpoken, dir.path());
    ASSERT_FALSE(wav.empty());
    speech = wav_samples(testsupport::read_all(wav));
    ASSERT_GT(speech.size(), 16000u) << "the spoken sentence lasts more than a second";

    // The back end with its transcription function, on the application's port.
    fake.set_checks([this](const httplib::Request& r) { return fb.apikey_ok(r); },
                    [this](const httplib::Request& r) { return fb.bearer_user(r).has_value(); });
    fake.set_responder([](const testsupport::ReceivedClip&) { return testsupport::TranscribeAnswer::transcript(kTranscript); });
    fb.add_route("POST", "/functions/v1/transcribe",
                 [this](const httplib::Request& req, httplib::Response& res) { fake.handle(req, res); });
    try {
      fb.start_at(kPort);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }

    // A signed-in user, stored the way the application stores its session,
    // and the settings of someone who finished the guide and dictates with
    // Right Control through the cloud.
    fb.create_user("dana@example.com", "a long password", "Dana Dictates");
    auto token = account::read_token_response(fb.sign_in_answer("dana@example.com"));
    ASSERT_TRUE(token) << token.error().chain();
    ASSERT_TRUE(support::write_file_atomic(home.data_dir() / "auth.json",
                                           account::session_file_text(account::build_session(*token, account::now_seconds()))));
    store::Settings settings;
    settings.onboarded = true;
    settings.hotkey = store::Hotkey::RightControl;
    settings.stt_provider = store::SttProvider::Sarvam;
    ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings));

    ctrl_r = testsupport::keycode_of(desk.name(), "Control_R");
    ASSERT_NE(ctrl_r, 0u);
  }

  // The application (started as the login item starts it: no main window),
  // the recorder in its overlay page, then the other application, which
  // takes the focus and the clipboard.
  void start(bool with_mic = true, const testsupport::EnvChanges& extra = {}) {
    testsupport::EnvChanges audio = extra;
    if (with_mic) {
      mic = std::make_unique<testsupport::VirtualMic>();
      ASSERT_TRUE(mic->ok()) << mic->error();
      ASSERT_TRUE(mic->keep_warm());
      audio["PULSE_SERVER"] = mic->environment().at("PULSE_SERVER");
    } else {
      for (const auto& [k, v] : testsupport::no_sound_server_environment(dir / "no-sound")) audio[k] = v;
    }
    app = std::make_unique<testsupport::AppInstance>(
        desk, home,
        testsupport::AppOptions{.args = {"--autostart"}, .env = audio, .executable = testsupport::app_copy("quillora_dictation_app")});
    auto connected = app->page("/overlay.html", 60s);
    ASSERT_TRUE(connected) << connected.error() << app->log();
    overlay = std::move(*connected);
    auto installed = overlay->call(kRecorder);
    ASSERT_EQ(installed.value("ok", json()), true) << installed.dump();

    peer = testsupport::GtkPeer({.copy_text = kUserText, .copy_png = png}, env(), dir / "peer.log");
    ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text();
    ASSERT_EQ(clipboard("UTF8_STRING"), kUserText);
  }

  // `quillora --hotkey press|release` as a compositor's key binding runs it:
  // its exit status and what it printed.
  std::pair<std::optional<int>, std::string> hotkey_command(const std::string& what) {
    testsupport::AppInstance sender(desk, home,
                                    {.args = {"--hotkey", what}, .inspector = false,
                                     .executable = testsupport::app_copy("quillora_dictation_app")});
    auto status = sender.process().wait(20s);
    return {status, sender.log()};
  }

  testsupport::ExtraEnv env() const { return testsupport::extra_env(desk.environment()); }
  std::string clipboard(const std::string& target) const { return testsupport::read_clipboard(env(), target); }
  void key(bool down) { ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, down)); }

  json seen() {
    auto v = overlay->evaluate("window.__dictation");
    return v ? *v : json::object();
  }
  std::vector<std::string> strings(const std::string& list) {
    std::vector<std::string> out;
    for (const auto& s : seen().value(list, json::array())) out.push_back(s.is_string() ? s.get<std::string>() : s.dump());
    return out;
  }
  std::vector<std::string> hud() { return strings("hud"); }
  std::vector<std::string> pill() { return strings("pill"); }
  bool hud_has(const std::string& state) {
    const auto h = hud();
    return std::find(h.begin(), h.end(), state) != h.end();
  }
  double loudest_level() {
    double m = 0;
    for (const auto& v : seen().value("levels", json::array()))
      if (v.is_number()) m = std::max(m, v.get<double>());
    return m;
  }
  // Recording: the HUD listens and the level meter runs (the microphone has started).
  bool recording() {
    return eventually([&] { return hud_has("listening") && !seen().value("levels", json::array()).empty(); }, 30s,
                      50ms);
  }

  json history() {
    const auto path = home.data_dir() / "history.json";
    if (!std::filesystem::exists(path)) return json::array();
    return json::parse(testsupport::read_all(path), nullptr, false);
  }
  bool records(size_t n) {
    return eventually([&] { auto h = history(); return h.is_array() && h.size() == n; }, 20s, 50ms);
  }

  // The clips the transcription function received: audio of the spoken
  // sentence's length, as loud as it was played.
  void expect_the_speech_reached_the_back_end() {
    const auto clips = fake.clips();
    ASSERT_FALSE(clips.empty()) << "no audio reached the transcription function";
    size_t longest = 0;
    int peak = 0;
    for (const auto& c : clips) {
      const auto s = wav_samples(c.wav);
      longest = std::max(longest, s.size());
      peak = std::max(peak, peak_of(s));
    }
    EXPECT_GE(longest, speech.size() * 3 / 4) << "samples " << longest << " of " << speech.size();
    EXPECT_LT(longest, 30u * 16000u);
    EXPECT_GE(peak, peak_of(speech) / 2) << "the clip is quieter than the speech played";
  }

  // The one stored record: what was pasted, where, how and how long.
  void expect_one_record_of_the_transcript() {
    const json h = history();
    ASSERT_TRUE(h.is_array() && h.size() == 1u) << h.dump();
    const json& d = h[0];
    EXPECT_EQ(d.value("text", ""), kTranscript);
    EXPECT_EQ(d.value("words", 0u), kTranscriptWords);
    EXPECT_EQ(d.value("app", ""), "Dictation_gtk_peer");
    EXPECT_EQ(d.value("provider", ""), "sarvam");
    const double secs = d.value("audio_secs", 0.0);
    EXPECT_GE(secs, 0.9 * static_cast<double>(speech.size()) / 16000.0) << d.dump();
    EXPECT_LT(secs, 60.0) << d.dump();
    EXPECT_EQ(testsupport::file_mode(home.data_dir() / "history.json"), 0600u);
  }

  // The screen once the pill's transitions are over (an artifact to look at).
  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(400ms);
    (void)overlay->evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
    std::this_thread::sleep_for(100ms);
    desk.capture().save_png(artifacts() / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                           "-" + name + ".png"));
  }

  // The transparent overlay must erase what it drew before: under the pill,
  // past the reach of its shadow, where the transcript bubble and its shadow
  // were while thinking, the screen shows the desktop again.
  void expect_nothing_left_under_the_pill() {
    auto box = overlay->evaluate(
        "(() => { const r = document.getElementById('pill').getBoundingClientRect();"
        " return [r.left + window.screenX, r.bottom + window.screenY, r.width].map(Math.round); })()");
    ASSERT_TRUE(box && box->is_array() && box->size() == 3u) << (box ? box->dump() : box.error());
    const int left = (*box)[0], bottom = (*box)[1], width = (*box)[2];
    double clear = 0;
    // The bubble's fade may still be running on a busy machine; the error
    // pill stays for seconds.
    EXPECT_TRUE(eventually([&] {
      const auto shot = desk.capture();
      clear = shot.share_of(shot.at(2, shot.height - 3), left, bottom + 45, width, 50, 10);
      return clear >= 0.99;
    }, 3s, 100ms)) << "old pixels under the pill at " << left << "," << bottom + 45 << " " << width << "x50: only "
                   << clear << " is the desktop";
  }

  testsupport::PortTurn turn{kPort};
  testsupport::VirtualDisplay desk{{.window_manager = true, .compositor = true}};
  testsupport::TempDir dir;
  testsupport::AppHome home;
  std::filesystem::path png, wav;
  std::string png_bytes;
  std::vector<int16_t> speech;
  testsupport::FakeTranscribe fake{"unused", "unused"};
  testsupport::FakeBackend fb{support::config().backend_publishable_key};
  std::unique_ptr<testsupport::VirtualMic> mic;
  std::unique_ptr<testsupport::AppInstance> app;
  std::unique_ptr<testsupport::PageInspector> overlay;
  testsupport::GtkPeer peer;
  unsigned ctrl_r = 0;
};

}  // namespace

TEST_F(DictationApp, HoldSpeakReleasePastesTheTranscriptRecordsItAndRestoresTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(start());
  key(true);
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  screenshot("listening");
  ASSERT_TRUE(mic->play(wav));
  key(false);

  ASSERT_TRUE(peer.wait_for_entry(kTranscript, 30s)) << peer.log_text() << json(hud()).dump() << app->log();
  ASSERT_TRUE(records(1)) << history().dump() << app->log();
  expect_one_record_of_the_transcript();
  ASSERT_TRUE(eventually([&] { return hud().size() >= 3; }, 10s));
  EXPECT_EQ(hud(), (std::vector<std::string>{"listening", "thinking", "done"}));
  EXPECT_EQ(pill(), (std::vector<std::string>{"listening", "thinking", "done"}));
  EXPECT_GT(loudest_level(), 0.01) << "the level meter saw the speech";
  expect_the_speech_reached_the_back_end();
  // Both formats the clipboard held come back once the paste is through.
  EXPECT_TRUE(eventually([&] { return clipboard("UTF8_STRING") == kUserText; }, 10s, 100ms))
      << clipboard("UTF8_STRING");
  EXPECT_EQ(clipboard("image/png"), png_bytes);
  EXPECT_TRUE(app->process().running()) << app->log();
}

// The page's animations that are playing now: CSS animations by name,
// transitions as "transition:<property>".
const char* kRunningAnimations =
    "document.getAnimations().filter((a) => a.playState === 'running')"
    ".map((a) => a.animationName || ('transition:' + a.transitionProperty))";

TEST_F(DictationApp, IdleNeitherPageRunsAnAnimationAfterStartOrAfterADictation) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto main_page = app->page("/index.html", 60s);
  ASSERT_TRUE(main_page) << main_page.error() << app->log();
  auto running = [](testsupport::PageInspector& page) {
    auto v = page.evaluate(kRunningAnimations);
    return v ? *v : json(v.error());
  };
  // The ring's angle as the page's drawing tick last wrote it.
  auto ring_turn = [](testsupport::PageInspector& page) {
    auto v = page.evaluate("document.querySelector('#pill .ring').style.getPropertyValue('--turn')");
    return v ? *v : json(v.error());
  };
  // Idle: nothing plays in either page (transitions of the start end by themselves).
  auto idle = [&](const char* when) {
    json last;
    for (auto [name, page] : {std::pair{"overlay", overlay.get()}, std::pair{"main", main_page->get()}}) {
      EXPECT_TRUE(eventually([&] {
        last = running(*page);
        return last == json::array();
      }, 10s, 200ms)) << when << ", " << name << " page: " << last.dump();
    }
    EXPECT_TRUE(eventually([&] {
      auto w = desk.windows_titled("Quillora Overlay");
      return w.empty() || !w.front().viewable;
    }, 10s, 100ms)) << when << ": the idle overlay is not mapped";
    const json turn = ring_turn(*overlay);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ring_turn(*overlay), turn) << when << ": the ring still turns";
  };
  idle("after start");

  key(true);
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  // While it shows something, the pill's drawing tick turns the ring (the
  // check above sees that it stops).
  json first, later;
  EXPECT_TRUE(eventually([&] {
    first = ring_turn(*overlay);
    std::this_thread::sleep_for(200ms);
    later = ring_turn(*overlay);
    return first.is_string() && later.is_string() && first != later;
  }, 10s, 100ms)) << first.dump() << " then " << later.dump();
  ASSERT_TRUE(mic->play(wav));
  key(false);
  ASSERT_TRUE(peer.wait_for_entry(kTranscript, 30s)) << peer.log_text() << json(hud()).dump() << app->log();
  ASSERT_TRUE(eventually([&] { return hud_has("done"); }, 10s));
  idle("after a dictation");
}

TEST_F(DictationApp, DoubleTapRecordsHandsFreeWithItsTimerUntilTheNextPress) {
  ASSERT_NO_FATAL_FAILURE(start());
  key(true);
  key(false);
  key(true);
  key(false);
  ASSERT_TRUE(eventually([&] { return hud_has("locked:20"); }, 30s, 50ms)) << json(hud()).dump() << app->log();
  ASSERT_TRUE(recording());
  screenshot("locked");
  ASSERT_TRUE(mic->play(wav));  // the key is up all this time
  // The page's timer counts against the 20 minute limit.
  ASSERT_TRUE(eventually([&] {
    const auto t = strings("timer");
    return std::find(t.begin(), t.end(), "0:01 / 20:00") != t.end();
  }, 10s, 100ms)) << seen().dump();
  EXPECT_EQ(strings("timer").front(), "0:00 / 20:00");
  EXPECT_FALSE(peer.entry_changed()) << "nothing is pasted before the next press";
  key(true);
  key(false);

  ASSERT_TRUE(peer.wait_for_entry(kTranscript, 30s)) << peer.log_text() << json(hud()).dump() << app->log();
  ASSERT_TRUE(records(1)) << history().dump();
  expect_one_record_of_the_transcript();
  // The first tap was a recording too short to keep.
  ASSERT_TRUE(eventually([&] { return hud().size() >= 6; }, 10s));
  const std::vector<std::string> expected{"listening", "hidden", "listening", "locked:20", "thinking", "done"};
  EXPECT_EQ(hud(), expected);
  EXPECT_EQ(pill(), (std::vector<std::string>{"listening", "hidden", "listening", "locked", "thinking", "done"}));
  expect_the_speech_reached_the_back_end();
  EXPECT_TRUE(eventually([&] { return clipboard("UTF8_STRING") == kUserText; }, 10s, 100ms));
  EXPECT_EQ(clipboard("image/png"), png_bytes);
}

TEST_F(DictationApp, AChordCancelsAndNothingIsPastedOrStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  const unsigned key_a = testsupport::keycode_of(desk.name(), "a");
  ASSERT_NE(key_a, 0u);
  key(true);
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  ASSERT_TRUE(mic->play(wav));
  // Ctrl+A in the focused field, as the user typed it.
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), key_a, true));
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), key_a, false));
  ASSERT_TRUE(eventually([&] { return hud_has("hidden"); }, 10s)) << json(hud()).dump();
  key(false);
  // Time for a dictation that should not come.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hud(), (std::vector<std::string>{"listening", "hidden"}));
  EXPECT_EQ(pill(), (std::vector<std::string>{"listening", "hidden"}));
  EXPECT_FALSE(peer.entry_changed()) << peer.log_text();
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "history.json"));
  EXPECT_EQ(clipboard("UTF8_STRING"), kUserText);
  EXPECT_EQ(clipboard("image/png"), png_bytes);
}

TEST_F(DictationApp, WithoutASoundServerTheHudSaysThereIsNoMicrophone) {
  ASSERT_NO_FATAL_FAILURE(start(/*with_mic=*/false));
  key(true);
  ASSERT_TRUE(eventually([&] { return hud().size() >= 2; }, 30s, 50ms)) << json(hud()).dump() << app->log();
  screenshot("no-microphone");
  key(false);
  const std::string error = "error:Microphone error: no microphone found";
  EXPECT_EQ(hud(), (std::vector<std::string>{"listening", error}));
  EXPECT_EQ(pill(), (std::vector<std::string>{"listening", error}));
  EXPECT_TRUE(seen().value("levels", json::array()).empty()) << "no level meter without a microphone";
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "history.json"));
  EXPECT_TRUE(fake.clips().empty());
  EXPECT_FALSE(peer.entry_changed());
  EXPECT_TRUE(app->process().running()) << app->log();
}

TEST_F(DictationApp, WhenTheFieldsClientIsGoneTheTextStaysOnTheClipboardAndIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(start());
  key(true);
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  ASSERT_TRUE(mic->play(wav));
  peer.kill_now();
  key(false);

  const std::string error = std::string("error:") + kPasteFailed;
  ASSERT_TRUE(eventually([&] { return hud().size() >= 3; }, 30s, 50ms)) << json(hud()).dump() << app->log();
  screenshot("paste-failed");
  expect_nothing_left_under_the_pill();
  EXPECT_EQ(hud(), (std::vector<std::string>{"listening", "thinking", error}));
  EXPECT_EQ(pill(), (std::vector<std::string>{"listening", "thinking", error}));
  ASSERT_TRUE(records(1)) << history().dump();
  expect_one_record_of_the_transcript();
  expect_the_speech_reached_the_back_end();
  // No restore follows a failed paste: the text stays for the user.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(clipboard("UTF8_STRING"), kTranscript);
  EXPECT_TRUE(app->process().running()) << app->log();
}

// A Wayland session where no keyboard can be read and no shortcut portal
// serves us: the compositor's bindings run `quillora --hotkey press` and
// `release`, each sometimes twice, and the running copy dictates as with the
// key itself.
TEST_F(DictationApp, CompositorCommandsHoldAndEndADictationAndRepeatsChangeNothing) {
  const auto early = hotkey_command("press");
  EXPECT_EQ(early.first, std::optional<int>(1)) << early.second;
  EXPECT_NE(early.second.find("Quillora is not running"), std::string::npos) << early.second;

  ASSERT_NO_FATAL_FAILURE(start(true, {{"QUILLORA_SESSION", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}}));
  const auto wrong = hotkey_command("hold");
  EXPECT_EQ(wrong.first, std::optional<int>(1)) << wrong.second;
  EXPECT_NE(wrong.second.find("\"press\", \"release\" or \"toggle\""), std::string::npos) << wrong.second;

  // The listener may still be starting: a press again is harmless, as a
  // press while down is dropped.
  bool started = false;
  for (int i = 0; i < 10 && !started; ++i) {
    const auto sent = hotkey_command("press");
    ASSERT_EQ(sent.first, std::optional<int>(0)) << sent.second;
    started = eventually([&] { return hud_has("listening"); }, 2s, 50ms);
  }
  ASSERT_TRUE(started) << json(hud()).dump() << app->log();
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  ASSERT_EQ(hotkey_command("press").first, std::optional<int>(0));
  ASSERT_TRUE(mic->play(wav));
  ASSERT_EQ(hotkey_command("release").first, std::optional<int>(0));
  ASSERT_EQ(hotkey_command("release").first, std::optional<int>(0));

  ASSERT_TRUE(records(1)) << history().dump() << json(hud()).dump() << app->log();
  EXPECT_EQ(history()[0].value("text", ""), kTranscript);
  ASSERT_TRUE(eventually([&] { return hud().size() >= 3; }, 10s));
  const auto after = hud();
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2),
            (std::vector<std::string>{"listening", "thinking"}));
  // The repeated release started nothing: no second recording.
  std::this_thread::sleep_for(1000ms);
  const auto final_hud = hud();
  EXPECT_EQ(std::count(final_hud.begin(), final_hud.end(), std::string("listening")), 1) << json(final_hud).dump();
  // The command route, chosen, or taken over from a portal whose back end
  // serves another desktop (as on a machine with xdg-desktop-portal-kde).
  EXPECT_TRUE(app->log().find("route: command") != std::string::npos ||
              app->log().find("the hotkey comes from \"quillora-hotkey\" commands") != std::string::npos)
      << app->log();
  EXPECT_TRUE(app->process().running()) << app->log();
}

// The key bindings' own command, quillora-hotkey, as a compositor runs it:
// a press and a release hold a dictation as `quillora --hotkey` does. Then
// a release that overtakes its press (the press held just before it
// connects) leaves no recording running: a toggle afterwards starts
// hands-free, which it does only while the key is up.
TEST_F(DictationApp, TheHotkeyCommandHoldsADictationAndAReleaseBeforeItsPressStartsNothing) {
  const std::string hotkey = testsupport::hotkey_binary().string();
  auto client = [&](const std::string& what) {
    std::string out;
    const auto status = testsupport::run_command({hotkey, what}, home.environment(), 20s, &out);
    return std::pair{status, out};
  };
  const auto early = client("press");
  EXPECT_EQ(early.first, std::optional<int>(1)) << early.second;
  EXPECT_NE(early.second.find("Quillora is not running"), std::string::npos) << early.second;

  ASSERT_NO_FATAL_FAILURE(start(true, {{"QUILLORA_SESSION", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}}));
  // The listener may still be starting: a press again is harmless.
  bool started = false;
  for (int i = 0; i < 10 && !started; ++i) {
    const auto sent = client("press");
    ASSERT_EQ(sent.first, std::optional<int>(0)) << sent.second;
    started = eventually([&] { return hud_has("listening"); }, 2s, 50ms);
  }
  ASSERT_TRUE(started) << json(hud()).dump() << app->log();
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  ASSERT_TRUE(mic->play(wav));
  const auto released = client("release");
  ASSERT_EQ(released.first, std::optional<int>(0)) << released.second;
  ASSERT_TRUE(records(1)) << history().dump() << json(hud()).dump() << app->log();
  EXPECT_EQ(history()[0].value("text", ""), kTranscript);
  ASSERT_TRUE(eventually([&] { return hud().size() >= 3; }, 10s)) << json(hud()).dump();

  testsupport::HeldAtConnect press({hotkey, "press"}, home.environment());
  ASSERT_TRUE(press.held()) << press.error();
  const auto overtaking = client("release");
  ASSERT_EQ(overtaking.first, std::optional<int>(0)) << overtaking.second;
  EXPECT_EQ(press.let_go(20s), std::optional<int>(0)) << "the late press was not taken";
  const auto toggled = client("toggle");
  ASSERT_EQ(toggled.first, std::optional<int>(0)) << toggled.second;
  EXPECT_TRUE(eventually([&] { return hud_has("locked:20"); }, 10s, 50ms))
      << "the late press left the key down: " << json(hud()).dump() << app->log();
  const auto after = hud();
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string("listening")), 2) << json(after).dump();
  EXPECT_TRUE(app->process().running()) << app->log();
}

// A desktop whose shortcuts fire on press only (GNOME's custom shortcuts):
// `quillora --hotkey toggle` starts a hands-free recording in the running
// copy and the next one ends it; the words are dictated and pasted.
TEST_F(DictationApp, ToggleCommandsRecordHandsFreeUntilTheNextToggle) {
  const auto early = hotkey_command("toggle");
  EXPECT_EQ(early.first, std::optional<int>(1)) << early.second;
  EXPECT_NE(early.second.find("Quillora is not running"), std::string::npos) << early.second;

  ASSERT_NO_FATAL_FAILURE(start(true, {{"QUILLORA_SESSION", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}}));
  // Nothing hears a key before the first command: a shortcut portal this
  // machine may offer (made for another desktop) fails and counts for nothing.
  auto hotkey_card = [&] {
    const json p = overlay->call("return await invoke('get_permissions');").value("ok", json::object());
    return p.value("input_monitoring", true);
  };
  EXPECT_TRUE(eventually([&] { return app->log().find("[hotkey] route:") != std::string::npos; }, 20s)) << app->log();
  EXPECT_TRUE(eventually([&] { return !hotkey_card(); }, 20s)) << app->log();
  // The listener may still be starting: a toggle that found none was
  // dropped, so send again until one records (never one too many: a second
  // toggle that arrived would end the recording at once).
  bool started = false;
  for (int i = 0; i < 10 && !started; ++i) {
    const auto sent = hotkey_command("toggle");
    ASSERT_EQ(sent.first, std::optional<int>(0)) << sent.second;
    started = eventually([&] { return hud_has("locked:20"); }, 2s, 50ms);
  }
  ASSERT_TRUE(started) << json(hud()).dump() << app->log();
  ASSERT_TRUE(recording()) << json(hud()).dump() << app->log();
  EXPECT_TRUE(hotkey_card()) << "a command that arrived is the hotkey working";
  ASSERT_TRUE(mic->play(wav));
  // Hands-free: the recording goes on with no key held.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(history().size(), 0u);
  EXPECT_FALSE(peer.entry_changed()) << "nothing is pasted before the next toggle";
  ASSERT_EQ(hotkey_command("toggle").first, std::optional<int>(0));

  ASSERT_TRUE(records(1)) << history().dump() << json(hud()).dump() << app->log();
  EXPECT_EQ(history()[0].value("text", ""), kTranscript);
  // Then the paste, by whatever route this machine's portals leave (its
  // outcome is the paste tests' business).
  ASSERT_TRUE(eventually([&] { return hud().size() >= 4; }, 10s)) << json(hud()).dump();
  const auto after = hud();
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
            (std::vector<std::string>{"listening", "locked:20", "thinking"}))
      << json(after).dump();
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string("listening")), 1) << json(after).dump();
  EXPECT_TRUE(app->process().running()) << app->log();
}
