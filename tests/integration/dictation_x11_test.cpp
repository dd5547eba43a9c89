// The dictation's X11 pieces on a real X server (Xvfb): the key tap with
// keys injected by key code, the clipboard with another application as the
// other side, and the paste into a GTK text field of another process.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <condition_variable>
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
#include "platform/synthetic_keys.hpp"
#include "platform/x11/x11_util.hpp"
#include "support/paste_deps.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_for_dictation.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;
using testsupport::DictationXvfb;
using testsupport::SpawnedProcess;

namespace {

const std::string kPeer = std::string(QUILLORA_BINARY_DIR) + "/tests/dictation_gtk_peer";
const std::string kSlowOwner = std::string(QUILLORA_BINARY_DIR) + "/tests/slow_clipboard_owner";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  return testsupport::eventually(cond, limit);
}

// What another client (xclip) reads from the clipboard as `target`.
std::string xclip_out(const DictationXvfb& x, const std::string& target) {
  std::string out;
  testsupport::run_to_end({"xclip", "-selection", "clipboard", "-t", target, "-o"}, x.environment(),
                         testsupport::scaled(10s), &out);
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

// The paste's own keys never reach the key tap as the user's, however late
// the tap gets to them, and the user's keys are never taken for the paste's,
// however soon after it they come.
TEST(DictationX11, TheKeyTapTakesOutExactlyThePastesOwnKeys) {
  DictationXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  // The server resets when its last client leaves, refusing connections for
  // a moment: one client stays for the whole test.
  std::unique_ptr<Display, int (*)(Display*)> keep(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(keep);
  const unsigned ctrl_l = testsupport::keycode_of("Control_L");
  const unsigned key_v = testsupport::keycode_of("v");
  const unsigned key_a = testsupport::keycode_of("a");
  // A paste while no tap runs (the listener starting over) leaves nothing
  // behind that would swallow the user's next Ctrl+V.
  auto first = platform::post_paste_shortcut();
  ASSERT_TRUE(first) << first.error().chain();
  auto tap = platform::install_key_tap();
  ASSERT_TRUE(tap) << tap.error().text();
  TapRecorder rec;
  std::mutex gate_lock;
  std::condition_variable gate_changed;
  bool hold_next_a = false, holding = false;
  std::thread runner([&] {
    (void)(*tap)->run([&](const platform::KeyTapEvent& e) {
      {
        std::lock_guard lk(rec.lock);
        rec.events.push_back(e);
      }
      // A busy moment of the process: the tap gets to its events late.
      std::unique_lock lk(gate_lock);
      if (!hold_next_a || e.key_code != key_a) return;
      holding = true;
      gate_changed.notify_all();
      gate_changed.wait(lk, [&] { return !hold_next_a; });
    });
  });
  for (auto [code, down] : {std::pair{ctrl_l, true}, {key_v, true}, {key_v, false}, {ctrl_l, false}}) {
    ASSERT_TRUE(testsupport::xtest_key(code, down));
  }
  ASSERT_TRUE(eventually([&] { return rec.size() >= 3; }));
  {
    std::unique_lock lk(gate_lock);
    hold_next_a = true;
  }
  ASSERT_TRUE(testsupport::xtest_key(key_a, true));
  ASSERT_TRUE(testsupport::xtest_key(key_a, false));
  {
    std::unique_lock lk(gate_lock);
    ASSERT_TRUE(gate_changed.wait_for(lk, testsupport::scaled(5000ms), [&] { return holding; }));
  }
  auto second = platform::post_paste_shortcut();
  ASSERT_TRUE(second) << second.error().chain();
  // Longer than a filter with a fixed time would keep the paste's keys.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(testsupport::xtest_key(key_v, true));
  ASSERT_TRUE(testsupport::xtest_key(key_v, false));
  {
    std::lock_guard lk(gate_lock);
    hold_next_a = false;
  }
  gate_changed.notify_all();
  // The user's V comes after the paste's keys: once it is in, all are.
  const bool got = eventually([&] { return rec.size() >= 5; });
  (*tap)->stop();
  runner.join();
  ASSERT_TRUE(got);
  using K = platform::KeyTapEvent::Kind;
  std::lock_guard lk(rec.lock);
  const std::vector<std::tuple<K, uint32_t, bool>> want{{K::FlagsChanged, ctrl_l, true}, {K::KeyDown, key_v, true},
                                                        {K::FlagsChanged, ctrl_l, false}, {K::KeyDown, key_a, true},
                                                        {K::KeyDown, key_v, true}};
  ASSERT_EQ(rec.events.size(), want.size());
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
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();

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
  // Without a window manager nothing says who has the focus: any reader
  // that had not read this text unasked counts.
  const uint64_t seen = (*clip)->data_requests(*write);
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "ours, with ünïcode");
  EXPECT_GT((*clip)->data_requests(*write), seen);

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
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();

  EXPECT_EQ(platform::frontmost_app_name(), "Dictation_gtk_peer");

  // The save's time budget has its own test (a slow owner); here the large
  // image must be saved even when a loaded machine takes longer than it.
  auto deps = testsupport::paste_deps();
  deps.save_budget = 10s;
  auto pasted = dictation::paste_text_task("héllo wörld ✓", deps);
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  EXPECT_TRUE(eventually([&] { return peer.log_text().find("entry:héllo wörld ✓") != std::string::npos; }))
      << peer.log_text();
  // 400 ms later (later on a loaded machine) everything the clipboard held
  // is back.
  std::string text;
  const auto restored = [&] { return (text = xclip_out(x, "UTF8_STRING")) == "before"; };
  EXPECT_TRUE(testsupport::eventually(restored, 10000ms, 100ms)) << text;
  EXPECT_EQ(xclip_out(x, "image/png"), png_bytes);
}

TEST(DictationX11, WhatTheUserCopiesAfterThePasteIsNotOverwritten) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry", "--copy-text", "before"}, x.environment(), dir / "peer.log");
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
  auto pasted = dictation::paste_text_task("dictated", testsupport::paste_deps());
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  testsupport::write_all(dir / "mine.txt", "copied by the user");
  SpawnedProcess copier({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir / "mine.txt").string()},
                        x.environment());
  // The user's copy takes hold (slowly on a loaded machine), and the paste's
  // restore that comes after does not replace it.
  EXPECT_TRUE(eventually([&] { return xclip_out(x, "UTF8_STRING") == "copied by the user"; }, 10000ms));
  std::this_thread::sleep_for(testsupport::scaled(800ms));
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "copied by the user");
}

TEST(DictationX11, APasteIntoAClientThatIsGoneFailsAndKeepsTheText) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry", "--copy-text", "before"}, x.environment(), dir / "peer.log");
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
  peer.kill_now();
  std::this_thread::sleep_for(200ms);
  auto pasted = dictation::paste_text_task("nobody takes this", testsupport::paste_deps());
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error().text_on_clipboard);
  EXPECT_EQ(pasted.error().error.text(), dictation::kPasteFailedText);
  std::this_thread::sleep_for(testsupport::scaled(600ms));
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "nobody takes this");
}

// A clipboard manager reading the clipboard all the time (an xclip loop)
// reads our text after the paste keys too: into a window that takes no
// paste that is no paste, so the failure is reported and the text stays on
// the clipboard; into a text field the paste still counts.
TEST(DictationX11, AClipboardManagersReadIsNoPaste) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  const auto seen_log = dir / "manager.log";
  SpawnedProcess manager({"sh", "-c", "while :; do xclip -selection clipboard -o >> \"$0\" 2>/dev/null; echo >> \"$0\"; sleep 0.02; done",
                          seen_log.string()},
                         x.environment(), dir / "loop.log");
  auto manager_read = [&](const std::string& text) {
    return testsupport::read_all(seen_log).find(text) != std::string::npos;
  };
  {
    SpawnedProcess pasting({kPeer, "--entry"}, x.environment(), dir / "pasting.log");
    ASSERT_TRUE(eventually([&] { return pasting.log_text().find("ready") != std::string::npos; }, 30000ms))
        << pasting.log_text();
    auto pasted = dictation::paste_text_task("pasted words", testsupport::paste_deps());
    ASSERT_TRUE(pasted) << pasted.error().error.chain();
    EXPECT_TRUE(eventually([&] { return pasting.log_text().find("entry:pasted words") != std::string::npos; }))
        << pasting.log_text();
    EXPECT_TRUE(eventually([&] { return manager_read("pasted words"); }));
  }
  SpawnedProcess viewer({kPeer, "--entry", "--read-only"}, x.environment(), dir / "viewer.log");
  ASSERT_TRUE(eventually([&] { return viewer.log_text().find("ready") != std::string::npos; }, 30000ms))
      << viewer.log_text();
  auto pasted = dictation::paste_text_task("nobody pastes this", testsupport::paste_deps());
  EXPECT_TRUE(eventually([&] { return manager_read("nobody pastes this"); }));
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error().text_on_clipboard);
  EXPECT_EQ(pasted.error().error.text(), dictation::kPasteFailedText);
  std::this_thread::sleep_for(testsupport::scaled(600ms));
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "nobody pastes this");
  EXPECT_EQ(viewer.log_text().find("entry:"), std::string::npos) << viewer.log_text();
}

namespace {

// What another client (xclip) reads from the primary selection.
std::string xclip_primary(const DictationXvfb& x) {
  std::string out;
  testsupport::run_to_end({"xclip", "-selection", "primary", "-o"}, x.environment(), 10s, &out);
  return out;
}

// A terminal whose shell hands every byte it gets to a file at once (raw
// mode: a Control+V would land as 0x16, not be taken as "quote the next").
struct TerminalCase {
  const char* name;
  const char* wm_class;
  std::function<std::vector<std::string>(const std::string& script)> argv;
};

}  // namespace

// The words land in a terminal exactly as dictated, through the terminal's
// own paste keys, and the user's clipboard and selection come back after.
TEST(DictationX11, ADictationIntoATerminalLandsExactlyAndNoControlCharacter) {
  const TerminalCase cases[] = {
      {"xterm", "XTerm", [](const std::string& script) {
         return std::vector<std::string>{"xterm", "-e", "sh", "-c", script};
       }},
      {"lxterminal", "Lxterminal", [](const std::string& script) {
         return std::vector<std::string>{"lxterminal", "--no-remote", "-e", "sh -c '" + script + "'"};
       }},
  };
  const std::string sentence = "Dictated into a terminal, word for word.";
  for (const TerminalCase& t : cases) {
    SCOPED_TRACE(t.name);
    DictationXvfb x({.window_manager = true});
    ASSERT_TRUE(x.ok()) << x.error();
    testsupport::TempDir dir;
    testsupport::write_all(dir / "copied.txt", "copied before");
    testsupport::write_all(dir / "selected.txt", "selected before");
    SpawnedProcess copier({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir / "copied.txt").string()},
                          x.environment());
    SpawnedProcess selector({"xclip", "-quiet", "-selection", "primary", "-i", (dir / "selected.txt").string()},
                            x.environment());
    ASSERT_TRUE(eventually([&] { return xclip_out(x, "UTF8_STRING") == "copied before"; }, 10000ms));
    ASSERT_TRUE(eventually([&] { return xclip_primary(x) == "selected before"; }, 10000ms));
    const auto file = dir / "typed";
    const std::string script = "stty raw -echo && exec cat > " + file.string();
    auto env = x.environment();
    env["LANG"] = "C.UTF-8";
    SpawnedProcess terminal(t.argv(script), env, dir / "terminal.log");
    // The file exists once the shell is in raw mode; the terminal has the
    // focus once the window manager gave it.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 30000ms)) << terminal.log_text();
    ASSERT_TRUE(eventually([&] { return platform::frontmost_app_name() == t.wm_class; }, 10000ms))
        << platform::frontmost_app_name();

    auto pasted = dictation::paste_text_task(sentence, testsupport::paste_deps());
    ASSERT_TRUE(pasted) << pasted.error().error.chain();
    std::string typed;
    EXPECT_TRUE(eventually([&] { return (typed = testsupport::read_all(file)) == sentence; }, 10000ms))
        << "the terminal got \"" << typed << "\"";
    EXPECT_EQ(typed.find('\x16'), std::string::npos);
    // The restore gives both back.
    std::string text;
    EXPECT_TRUE(testsupport::eventually([&] { return (text = xclip_out(x, "UTF8_STRING")) == "copied before"; },
                                        10000ms, 100ms))
        << text;
    EXPECT_TRUE(testsupport::eventually([&] { return (text = xclip_primary(x)) == "selected before"; }, 10000ms,
                                        100ms))
        << text;
  }
}

namespace {

// Whether `keycode` is down in the X server now.
bool key_is_down(unsigned keycode) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

}  // namespace

// The recording limit or a quick hands-free end can paste while the hotkey
// is still held: the held modifier must not turn Ctrl+V into Ctrl+Alt+V.
TEST(DictationX11, APasteWhileTheHotkeyIsHeldStillPastesForEveryChoice) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry"}, x.environment(), dir / "peer.log");
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
  auto [tx, rx] = dictation::make_hotkey_channel();
  dictation::HotkeyListener listener(std::move(tx));
  ASSERT_TRUE(eventually([&] { return listener.listening(); }));
  const std::pair<uint8_t, const char*> choices[] = {{2, "Alt_R"}, {1, "Super_R"}, {3, "Control_R"}};
  std::string field;
  for (const auto& [choice, key] : choices) {
    dictation::HOTKEY_CHOICE = choice;
    const unsigned code = testsupport::keycode_of(key);
    ASSERT_NE(code, 0u) << key;
    ASSERT_TRUE(testsupport::xtest_key(code, true));
    // The key tap saw the hotkey go down: a recording would start here.
    auto got = rx.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(std::holds_alternative<dictation::HotkeyEvent>(got)) << key;
    EXPECT_EQ(std::get<dictation::HotkeyEvent>(got), dictation::HotkeyEvent::Press) << key;
    const std::string text = std::string(" with ") + key;
    auto pasted = dictation::paste_text_task(text, testsupport::paste_deps());
    EXPECT_TRUE(pasted) << key << ": " << (pasted ? "" : pasted.error().error.chain());
    field += text;
    EXPECT_TRUE(eventually([&] { return peer.log_text().find("entry:" + field + "\n") != std::string::npos; }))
        << key << "\n" << peer.log_text();
    // The held key is down again for the user's own release, and the
    // listener took none of the paste's keys for the user's.
    EXPECT_TRUE(key_is_down(code)) << key;
    std::this_thread::sleep_for(200ms);
    auto extra = rx.try_recv();
    EXPECT_FALSE(std::holds_alternative<dictation::HotkeyEvent>(extra))
        << key << ": " << static_cast<int>(std::get<dictation::HotkeyEvent>(extra));
    ASSERT_TRUE(testsupport::xtest_key(code, false));
    got = rx.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(std::holds_alternative<dictation::HotkeyEvent>(got)) << key;
    EXPECT_EQ(std::get<dictation::HotkeyEvent>(got), dictation::HotkeyEvent::Release) << key;
    // Wait out the restore and the double-tap gap.
    std::this_thread::sleep_for(testsupport::scaled(700ms));
  }
  dictation::HOTKEY_CHOICE = 0;
}

// The application's name comes from the focus when the desktop has no
// window manager to name an active window, and from the application's usable
// window when the focused one is tiny.
TEST(DictationX11, TheFrontmostAppIsFoundWithoutAWindowManagerAndBehindATinyWindow) {
  testsupport::TempDir dir;
  {
    DictationXvfb x;  // no window manager: no _NET_ACTIVE_WINDOW
    ASSERT_TRUE(x.ok()) << x.error();
    SpawnedProcess peer({kPeer, "--entry"}, x.environment(), dir / "bare.log");
    // A GTK start-up on a loaded machine can take several seconds.
    ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
    EXPECT_EQ(platform::frontmost_app_name(), "Dictation_gtk_peer");
  }
  {
    DictationXvfb x({.window_manager = true});
    ASSERT_TRUE(x.ok()) << x.error();
    SpawnedProcess peer({kPeer, "--entry", "--small-window"}, x.environment(), dir / "small.log");
    ASSERT_TRUE(eventually([&] { return peer.log_text().find("small-ready") != std::string::npos; }, 30000ms))
        << peer.log_text();
    EXPECT_EQ(platform::frontmost_app_name(), "Dictation_gtk_peer");
  }
}

// An owner that answers some formats seconds late must not hold up the
// paste; the formats that came in time come back after it.
TEST(DictationX11, ASlowClipboardOwnerDoesNotDelayThePasteAndTheFastFormatsComeBack) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry"}, x.environment(), dir / "peer.log");
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
  // The late formats and the bound stretch alike with the test time scale.
  const auto late = testsupport::scaled(4000ms);
  SpawnedProcess owner({kSlowOwner, std::to_string(late.count())}, x.environment(), dir / "owner.log");
  ASSERT_TRUE(eventually([&] { return owner.log_text().find("ready") != std::string::npos; })) << owner.log_text();

  const auto t0 = std::chrono::steady_clock::now();
  auto pasted = dictation::paste_text_task("not held up", testsupport::paste_deps());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  EXPECT_TRUE(eventually([&] { return peer.log_text().find("entry:not held up") != std::string::npos; }))
      << peer.log_text();
  // Three formats answer 4 s late; the paste is done well before one would.
  EXPECT_LT(took, testsupport::scaled(1500ms));
  std::this_thread::sleep_for(testsupport::scaled(700ms));
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "fast text");
  EXPECT_EQ(xclip_out(x, "text/html"), "<b>fast html</b>");
}

// An owner too busy to list its formats within the save's budget (a loaded
// browser, a remote client): the paste is not held up, and the user's copy
// comes back once the owner answers, instead of an empty clipboard.
TEST(DictationX11, ABusyClipboardOwnersCopyComesBackAfterThePaste) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry"}, x.environment(), dir / "peer.log");
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
  std::string field;
  for (const auto late : {500ms, 3000ms}) {
    const std::string name = std::to_string(late.count()) + " ms";
    SpawnedProcess owner({kSlowOwner, std::to_string(late.count()), "--busy"}, x.environment(),
                         dir / ("owner" + std::to_string(late.count()) + ".log"));
    ASSERT_TRUE(eventually([&] { return owner.log_text().find("ready") != std::string::npos; })) << owner.log_text();
    auto deps = testsupport::paste_deps();
    deps.late_wait = testsupport::scaled(late + 5000ms);
    const std::string text = " busy " + name;
    auto pasted = dictation::paste_text_task(text, deps);
    ASSERT_TRUE(pasted) << name << ": " << pasted.error().error.chain();
    field += text;
    EXPECT_TRUE(eventually([&] { return peer.log_text().find("entry:" + field + "\n") != std::string::npos; }))
        << name << "\n" << peer.log_text();
    // Taken over by the paste, the owner still answers what it was asked
    // before; the restore puts that back.
    std::string got;
    EXPECT_TRUE(testsupport::eventually([&] { return (got = xclip_out(x, "UTF8_STRING")) == "fast text"; },
                                        late + 8000ms, 100ms))
        << name << ": " << got;
    EXPECT_EQ(xclip_out(x, "text/html"), "<b>fast html</b>") << name;
  }
}

// An owner that answers nothing at all: nothing could be saved, so the
// clipboard keeps the dictation rather than being emptied.
TEST(DictationX11, AClipboardOwnerThatNeverAnswersLeavesTheDictationOnTheClipboard) {
  DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  SpawnedProcess peer({kPeer, "--entry"}, x.environment(), dir / "peer.log");
  // A GTK start-up on a loaded machine can take several seconds.
  ASSERT_TRUE(eventually([&] { return peer.log_text().find("ready") != std::string::npos; }, 30000ms)) << peer.log_text();
  SpawnedProcess owner({kSlowOwner, "600000", "--busy"}, x.environment(), dir / "owner.log");
  ASSERT_TRUE(eventually([&] { return owner.log_text().find("ready") != std::string::npos; })) << owner.log_text();
  auto deps = testsupport::paste_deps();
  deps.late_wait = 500ms;
  auto pasted = dictation::paste_text_task("kept for the user", deps);
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  EXPECT_TRUE(eventually([&] { return peer.log_text().find("entry:kept for the user") != std::string::npos; }))
      << peer.log_text();
  // The restore has run (it takes the saved value and then finishes).
  EXPECT_TRUE(eventually([] {
    std::lock_guard lk(dictation::SAVED_CLIPBOARD.lock);
    return !dictation::SAVED_CLIPBOARD.value && !dictation::SAVED_CLIPBOARD.restoring;
  }, 10000ms));
  EXPECT_EQ(xclip_out(x, "UTF8_STRING"), "kept for the user");
}

namespace {

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace

// A clipboard whose X server went away is replaced, and its thread ends.
TEST(DictationX11, AReplacedClipboardConnectionEndsItsThread) {
  {
    DictationXvfb first;
    ASSERT_TRUE(first.ok()) << first.error();
    auto clip = platform::system_clipboard();
    ASSERT_TRUE(clip) << clip.error().text();
    ASSERT_TRUE((*clip)->write_text("one"));
    EXPECT_EQ(threads_named("clipboard"), 1);
  }
  // The server is gone: the next use finds the connection broken.
  if (auto old = platform::system_clipboard()) (void)(*old)->write_text("lost");
  DictationXvfb second;
  ASSERT_TRUE(second.ok()) << second.error();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().text();
  ASSERT_TRUE((*clip)->write_text("two"));
  EXPECT_EQ(xclip_out(second, "UTF8_STRING"), "two");
  EXPECT_TRUE(eventually([] { return threads_named("clipboard") == 1; }, 3000ms));
}

// A connection whose server went away unnoticed learns it only as it closes;
// Xlib's default answer to that is to end the process.
TEST(DictationX11, ClosingAConnectionToAServerThatWentAwayKeepsTheProcess) {
  EXPECT_EXIT(
      {
        auto x = std::make_unique<DictationXvfb>();
        if (!x->ok()) std::exit(2);
        auto conn = platform::x11::Connection::open();
        if (!conn || !(*conn)->sync_ok()) std::exit(3);
        x.reset();
        conn->reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A requestor that stops taking the chunks of a large format is given up on:
// its data is not kept, and nothing more is sent to it.
TEST(DictationX11, AnAbandonedIncrementalTransferIsDroppedAfterItsTimeLimit) {
  DictationXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().text();
  platform::ClipboardContents big;
  big.formats.push_back({"image/png", "image/png", 8, std::vector<unsigned char>(1 << 20, 7)});
  ASSERT_TRUE((*clip)->write_all(big));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  const Atom prop = XInternAtom(d, "INCR_TEST", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "image/png", False), prop, w, CurrentTime);
  XFlush(d);
  // Waits for an event of `type` on `prop` (PropertyNotify: that state).
  auto wait_for = [&](int type, int state, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == type && type == SelectionNotify) return true;
        if (ev.type == type && ev.xproperty.atom == prop && ev.xproperty.state == state) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for(SelectionNotify, 0, 5000ms));
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  EXPECT_EQ(type, XInternAtom(d, "INCR", False));
  // Taken only after the time limit: no chunk comes any more.
  std::this_thread::sleep_for(6500ms);
  XDeleteProperty(d, w, prop);
  XFlush(d);
  EXPECT_FALSE(wait_for(PropertyNotify, PropertyNewValue, 1500ms));
  XCloseDisplay(d);
}
