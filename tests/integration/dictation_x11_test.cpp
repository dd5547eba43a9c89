// The dictation's X11 pieces on a real X server (Xvfb): the key tap with
// keys injected by key code, the clipboard with another application as the
// other side, and the paste into a GTK text field of another process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "dictation/gestures.hpp"
#include "dictation/hotkey_choice.hpp"
#include "dictation/hotkey_listener.hpp"
#include "dictation/paste.hpp"
#include "platform/clipboard.hpp"
#include "platform/frontmost_app.hpp"
#include "platform/key_tap.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_for_dictation.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;
using testsupport::DictationXvfb;
using testsupport::SpawnedProcess;

namespace {

const std::string kPeer = std::string(QUILLORA_BINARY_DIR) + "/tests/dictation_gtk_peer";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  return testsupport::eventually(cond, limit);
}

// What another client (xclip) reads from the clipboard as `target`.
std::string xclip_out(const DictationXvfb& x, const std::string& target) {
  std::string out;
  testsupport::run_to_end({"xclip", "-selection", "clipboard", "-t", target, "-o"}, x.environment(), 10s, &out);
  return out;
}

// A noisy PNG of about a megabyte: larger than one X request, so both
// directions go through incremental transfers.
std::filesystem::path big_png(const testsupport::TempDir& dir) {
  const auto p = dir / "noise.png";
  testsupport::run_to_end({"convert", "-size", "700x700", "xc:gray", "+noise", "Random", p.string()}, {}, 60s);
  return p;
}

struct TapRecorder {
  std::mutex lock;
  std::vector<platform::KeyTapEvent> events;
  size_t size() {
    std::lock_guard lk(lock);
    return events.size();
  }
};

}  // namespace

TEST(DictationX11, KeyTapSeesInjectedKeysAndLooksUpTheHotkeyCodes) {
  DictationXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  auto tap = platform::install_key_tap();
  ASSERT_TRUE(tap) << tap.error().text();
  const unsigned ctrl_r = testsupport::keycode_of("Control_R");
  const unsigned shift_l = testsupport::keycode_of("Shift_L");
  const unsigned key_a = testsupport::keycode_of("a");
  const auto codes = (*tap)->hotkey_key_codes();
  EXPECT_EQ(codes[3], ctrl_r);
  EXPECT_EQ(codes[0], ctrl_r);  // no Fn key on X11
  EXPECT_EQ(codes[1], testsupport::keycode_of("Super_R"));
  EXPECT_EQ(codes[2], testsupport::keycode_of("Alt_R"));
  TapRecorder rec;
  std::thread runner([&] {
    (void)(*tap)->run([&](const platform::KeyTapEvent& e) {
      std::lock_guard lk(rec.lock);
      rec.events.push_back(e);
    });
  });
  std::this_thread::sleep_for(100ms);
  for (auto [code, down] : {std::pair{ctrl_r, true}, {key_a, true}, {key_a, false}, {shift_l, true},
                            {shift_l, false}, {ctrl_r, false}}) {
    ASSERT_TRUE(testsupport::xtest_key(code, down));
  }
  const bool got = eventually([&] { return rec.size() >= 5; });
  (*tap)->stop();
  runner.join();
  ASSERT_TRUE(got);
  using K = platform::KeyTapEvent::Kind;
  std::lock_guard lk(rec.lock);
  ASSERT_EQ(rec.events.size(), 5u);  // a key's release is no event
  const std::vector<std::tuple<K, uint32_t, bool>> want{
      {K::FlagsChanged, ctrl_r, true}, {K::KeyDown, key_a, true}, {K::FlagsChanged, shift_l, true},
      {K::FlagsChanged, shift_l, false}, {K::FlagsChanged, ctrl_r, false}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rec.events[i].kind, std::get<0>(want[i])) << i;
    EXPECT_EQ(rec.events[i].key_code, std::get<1>(want[i])) << i;
    EXPECT_EQ(rec.events[i].down, std::get<2>(want[i])) << i;
  }
}

TEST(DictationX11, TheListenerTurnsRealKeysIntoGestures) {
  DictationXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  dictation::HOTKEY_CHOICE = 3;
  auto [tx, rx] = dictation::make_hotkey_channel();
  dictation::HotkeyListener listener(std::move(tx));
  ASSERT_TRUE(eventually([&] { return listener.listening(); }));
  const unsigned ctrl_r = testsupport::keycode_of("Control_R");
  const unsigned shift = testsupport::keycode_of("Shift_L");
  const unsigned key_a = testsupport::keycode_of("a");
  // The next `n` events, in order.
  auto next = [&](int n = 1) -> std::string {
    std::string out;
    for (int i = 0; i < n; ++i) {
      auto got = rx.recv_until(std::chrono::steady_clock::now() + 3s);
      if (!std::holds_alternative<dictation::HotkeyEvent>(got)) return out + "-";
      out += "PHRC"[static_cast<int>(std::get<dictation::HotkeyEvent>(got))];
    }
    return out;
  };
  // A hold with Shift in between: no chord.
  testsupport::xtest_key(ctrl_r, true);
  testsupport::xtest_key(shift, true);
  testsupport::xtest_key(shift, false);
  std::this_thread::sleep_for(350ms);
  testsupport::xtest_key(ctrl_r, false);
  EXPECT_EQ(next(2), "PR");
  // A letter while holding: chord.
  testsupport::xtest_key(ctrl_r, true);
  testsupport::xtest_key(key_a, true);
  testsupport::xtest_key(key_a, false);
  testsupport::xtest_key(ctrl_r, false);
  EXPECT_EQ(next(2), "PC");
  // A double tap: hands-free, ended by the next press.
  std::this_thread::sleep_for(500ms);
  testsupport::xtest_key(ctrl_r, true);
  testsupport::xtest_key(ctrl_r, false);
  testsupport::xtest_key(ctrl_r, true);
  testsupport::xtest_key(ctrl_r, false);
  EXPECT_EQ(next(4), "PRPH");
  testsupport::xtest_key(ctrl_r, true);
  testsupport::xtest_key(ctrl_r, false);
  EXPECT_EQ(next(), "R");
  dictation::HOTKEY_CHOICE = 0;
}

TEST(DictationX11, ClipboardRoundTripOfTextAndALargeImage) {
  DictationXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  const auto png = big_png(dir);
  const std::string png_bytes = testsupport::read_all(png);
  ASSERT_GT(png_bytes.size(), 300000u);
  SpawnedProcess peer({kPeer, "--copy-text", "peer text ✓", "--copy-png", png.string()}, x.environment(),
                      dir / "peer.log");
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; })) << peer.log_text();

  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().text();
  auto saved = (*clip)->read_all();
  ASSERT_TRUE(saved) << saved.error().text();
  const auto* text = saved->find("UTF8_STRING");
  const auto* image = saved->find("image/png");
  ASSERT_TRUE(text);
  ASSERT_TRUE(image);
  EXPECT_EQ(std::string(text->data.begin(), text->data.end()), "peer text ✓");
  EXPECT_EQ(std::string(image->data.begin(), image->data.end()), png_bytes);

  auto write = (*clip)->write_text("ours, with ünïcode");
  ASSERT_TRUE(write) << write.error().text();
  EXPECT_TRUE(eventually([&] { return peer.log_text().find("clipboard-lost") != std::string::npos; }));
  EXPECT_TRUE((*clip)->holds(*write));
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "ours, with ünïcode");
  EXPECT_GE((*clip)->data_requests(*write), 1u);

  // Putting the saved contents back serves every format again, the image in chunks.
  ASSERT_TRUE((*clip)->write_all(*saved));
  EXPECT_FALSE((*clip)->holds(*write));
  const std::string targets = xclip_out(x, "TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "peer text ✓");
  EXPECT_EQ(xclip_out(x, "image/png"), png_bytes);

  // Empty contents give the clipboard up.
  ASSERT_TRUE((*clip)->write_all({}));
  auto empty = (*clip)->read_all();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DictationX11, PasteIntoAGtkFieldOfAnotherProcessAndRestoreBothFormats) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  const auto png = big_png(dir);
  const std::string png_bytes = testsupport::read_all(png);
  SpawnedProcess peer({kPeer, "--entry", "--copy-text", "before", "--copy-png", png.string()}, x.environment(),
                      dir / "peer.log");
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; })) << peer.log_text();

  EXPECT_EQ(platform::frontmost_app_name(), "Dictation_gtk_peer");

  auto pasted = dictation::paste_text_task("héllo wörld ✓");
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  EXPECT_TRUE(eventually([&] { return peer.log_text().find("entry:héllo wörld ✓") != std::string::npos; }))
      << peer.log_text();
  // 400 ms later everything the clipboard held is back.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "before");
  EXPECT_EQ(xclip_out(x, "image/png"), png_bytes);
}

TEST(DictationX11, WhatTheUserCopiesAfterThePasteIsNotOverwritten) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry", "--copy-text", "before"}, x.environment(), dir / "peer.log");
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; })) << peer.log_text();
  auto pasted = dictation::paste_text_task("dictated");
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  testsupport::write_all(dir / "mine.txt", "copied by the user");
  SpawnedProcess copier({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir / "mine.txt").string()},
                        x.environment());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "copied by the user");
}

TEST(DictationX11, APasteIntoAClientThatIsGoneFailsAndKeepsTheText) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry", "--copy-text", "before"}, x.environment(), dir / "peer.log");
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; })) << peer.log_text();
  peer.kill_now();
  std::this_thread::sleep_for(200ms);
  auto pasted = dictation::paste_text_task("nobody takes this");
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error().text_on_clipboard);
  EXPECT_EQ(pasted.error().error.text(), dictation::kPasteFailedText);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "nobody takes this");
}
