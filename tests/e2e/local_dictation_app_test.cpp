// A dictation on the on-device provider with the real engine: the built
// application with the generated base-size model installed as `base`, Right
// Control held through XTest, speech played into a virtual microphone and
// the model's fixed sentence pasted into another process's GTK text field.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/gtk_peer.hpp"
#include "support/page_steps.hpp"
#include "support/sentence_model.hpp"
#include "support/virtual_mic.hpp"
#include "support/xvfb_for_dictation.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;
using testsupport::kSentenceModelText;

TEST(LocalDictationApp, TheOnDeviceModelsTextIsPastedAndRecorded) {
  testsupport::VirtualDisplay desk({.window_manager = true, .compositor = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  // Must succeed before any speech is played into the microphone.
  ASSERT_TRUE(mic.keep_warm());
  testsupport::TempDir dir;
  // The spoken words do not matter for the result: the model always produces kSentenceModelText,
  // and that is what is checked.
  const auto wav = testsupport::speech_wav("please write this down for me", dir.path());
  ASSERT_FALSE(wav.empty());

  testsupport::AppHome home;
  ASSERT_TRUE(testsupport::use_base_sentence_model(home.data_dir()));

  testsupport::AppInstance app(
      desk, home,
      {.args = {"--autostart"}, .env = {{"PULSE_SERVER", mic.environment().at("PULSE_SERVER")}}});
  auto overlay = app.page("/overlay.html", 60s);
  ASSERT_TRUE(overlay) << overlay.error() << app.log();
  // Installs a recorder in the overlay page that fills window.__local, which seen() reads.
  ASSERT_EQ((*overlay)->call(testsupport::kHudRecorder).value("ok", json()), true);
  auto seen = [&] {
    auto v = (*overlay)->evaluate("window.__local");
    // An empty object on failure, so the value() defaults below apply.
    return v ? *v : json::object();
  };
  testsupport::GtkPeer peer({.entry = true}, testsupport::extra_env(desk.environment()), dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text();

  const unsigned ctrl_r = testsupport::keycode_of(desk.name(), "Control_R");
  ASSERT_NE(ctrl_r, 0u);
  // Holding Right Control starts the dictation. Speech is played only after the overlay reports
  // audio levels above 0, so none of it is lost before capture begins.
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, true));
  ASSERT_TRUE(eventually([&] { return seen().value("levels", 0) > 0; }, 30s, 50ms)) << seen().dump() << app.log();
  ASSERT_TRUE(mic.play(wav));
  // Releasing the key ends the recording and starts transcription.
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, false));

  // A busy test machine makes full-size engine passes slow.
  ASSERT_TRUE(peer.wait_for_entry(kSentenceModelText, 180s)) << peer.log_text() << seen().dump() << app.log();
  const auto history_path = home.data_dir() / "history.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(history_path); }, 20s));
  const json h = json::parse(testsupport::read_all(history_path), nullptr, false);
  // Exactly one dictation is recorded for the one key hold.
  ASSERT_TRUE(h.is_array() && h.size() == 1u) << h.dump();
  EXPECT_EQ(h[0].value("text", ""), kSentenceModelText);
  EXPECT_EQ(h[0].value("words", 0u), 7u);
  EXPECT_EQ(h[0].value("provider", ""), "local");
  // Recorded against the peer's window, which had the focus when the text was pasted.
  EXPECT_EQ(h[0].value("app", ""), "Dictation_gtk_peer");
  // Waits until three overlay states are recorded, then requires exactly this order.
  ASSERT_TRUE(eventually([&] { return seen().value("hud", json::array()).size() >= 3; }, 10s));
  EXPECT_EQ(seen().value("hud", json::array()), json({"listening", "thinking", "done"}));
  EXPECT_TRUE(app.process().running()) << app.log();
}

}  // namespace
