// The Wayland seams against a real headless Sway with no X server at all:
// the session probe, the paste keys through a virtual keyboard in the seat's
// layout, the clipboard through data-control with a native GTK3 application
// on the other side, and the frontmost application's app_id.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <fcntl.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dictation/paste.hpp"
#include "platform/clipboard.hpp"
#include "platform/frontmost_app.hpp"
#include "platform/permissions.hpp"
#include "platform/session.hpp"
#include "platform/synthetic_keys.hpp"
#include "platform/wayland/client.hpp"
#include "platform/wayland/protocols.hpp"
#include "support/display.hpp"
#include "support/eventually.hpp"
#include "support/gtk_peer.hpp"
#include "support/mutter_session.hpp"
#include "support/paste_deps.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_for_dictation.hpp"

using namespace std::chrono_literals;

namespace {

std::string text_of(const platform::ClipboardFormat* f) {
  return f ? std::string(f->data.begin(), f->data.end()) : std::string("<none>");
}

// Each test runs in a process of its own (ctest): the session is probed once
// per process, after the test has pointed it at its Sway.
struct Bed {
  testsupport::TempDir dir;
  testsupport::SwaySession sway;
  explicit Bed(testsupport::SwayOptions options = {}) : sway(std::move(options)) {
    if (sway.ok()) sway.apply_to_this_process();
  }
  testsupport::ExtraEnv env() const { return testsupport::extra_env(sway.environment()); }
};

TEST(WaylandSession, ProbeListsTheCompositorsGlobalsAndNoPortalOnAPrivateBus) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  const platform::SessionInfo s = platform::probe_session();
  EXPECT_TRUE(s.wayland());
  EXPECT_EQ(s.wayland_display, bed.sway.socket());
  EXPECT_GE(s.layer_shell, 1u);
  EXPECT_GE(s.wlr_data_control, 1u);
  EXPECT_EQ(s.ext_data_control, 0u);  // Sway 1.7 predates it
  EXPECT_EQ(s.virtual_keyboard, 1u);
  EXPECT_GE(s.foreign_toplevel, 1u);
  EXPECT_EQ(s.kde_fake_input, 0u);
  EXPECT_EQ(s.portal_global_shortcuts, 0u);
  EXPECT_EQ(s.portal_remote_desktop, 0u);
  EXPECT_FALSE(s.input_devices_readable);  // this machine has no /dev/input keyboards
  const std::string line = platform::describe(s);
  EXPECT_NE(line.find("wayland " + bed.sway.socket()), std::string::npos) << line;
  EXPECT_NE(line.find("virtual-keyboard=1"), std::string::npos) << line;
  EXPECT_NE(line.find("portal-global-shortcuts=no"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Ctrl+V from one persistent virtual keyboard, ten times in a row, in
// layouts where V sits elsewhere (Dvorak) or only in a second layout.
struct LayoutCase {
  const char* layout;
  const char* variant;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.layout << " " << c.variant; }

class PasteKeys : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PasteKeys, LandInANativeGtkEntryTenTimesOutOfTen) {
  SKIP_WITHOUT_SWAY();
  Bed bed({.layout = GetParam().layout, .variant = GetParam().variant});
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  testsupport::GtkPeer peer({.copy_text = "x", .app_id = "quillora.target"}, bed.env(), bed.dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  ASSERT_TRUE(bed.sway.wait_for_focus("quillora.target", 5s));
  platform::prepare_paste_keys();
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(platform::post_paste_shortcut()) << "paste " << i;
    expected += "x";
    ASSERT_TRUE(peer.wait_for_entry(expected, 5s)) << "paste " << i << "\n" << peer.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PasteKeys,
                         ::testing::Values(LayoutCase{"us", ""}, LayoutCase{"de", ""}, LayoutCase{"fr", ""},
                                           LayoutCase{"us", "dvorak"}, LayoutCase{"ru,us", ""}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.layout) + info.param.variant;
                           std::erase(name, ',');
                           return name;
                         });

// A tool that typed with a keymap of one key (wtype holding Right Control)
// leaves the seat's keymap without V: the paste keyboard uses a map of its
// own that has the keys, and the dictations still land.
TEST(WaylandPasteKeys, DictationsLandAfterAToolLeftTheSeatAKeymapWithoutV) {
  SKIP_WITHOUT_SWAY();
  Bed bed({.layout = "de"});
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  testsupport::GtkPeer peer({.app_id = "quillora.target"}, bed.env(), bed.dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  ASSERT_TRUE(bed.sway.wait_for_focus("quillora.target", 5s));
  platform::prepare_paste_keys();
  ASSERT_EQ(testsupport::run_command({"wtype", "-P", "Control_R", "-p", "Control_R"}, bed.sway.environment(), 10s),
            0);
  std::string expected;
  for (const char* words : {"after a one-key map", ", and again"}) {
    auto pasted = dictation::paste_text_task(words, testsupport::paste_deps());
    ASSERT_TRUE(pasted) << words << ": " << pasted.error().error.chain();
    expected += words;
    ASSERT_TRUE(peer.wait_for_entry(expected)) << peer.log_text();
  }
  // The user's own keyboard types again: the paste keyboard follows its
  // layout once more.
  ASSERT_TRUE(bed.sway.tap("a"));
  expected += "a";
  ASSERT_TRUE(peer.wait_for_entry(expected)) << peer.log_text();
  auto pasted = dictation::paste_text_task("z", testsupport::paste_deps());
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  ASSERT_TRUE(peer.wait_for_entry(expected + "z")) << peer.log_text();
}

// foot pastes on Control+Shift+V; Control+V would type 0x16 into the shell.
// Its shell hands every byte to a file at once (raw mode).
TEST(WaylandPasteKeys, ADictationIntoFootLandsExactlyWithNoControlCharacter) {
  SKIP_WITHOUT_SWAY();
  if (testsupport::find_tool("foot").empty()) GTEST_SKIP() << "needs foot (scripts/deps installs it)";
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  const auto file = bed.dir / "typed";
  auto env = bed.env();
  env["LANG"] = "C.UTF-8";
  testsupport::SpawnedProcess foot({"foot", "sh", "-c", "stty raw -echo && exec cat > " + file.string()}, env,
                                   bed.dir / "foot.log");
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(file); }, 30s)) << foot.log_text();
  ASSERT_TRUE(bed.sway.wait_for_focus("foot", 10s)) << bed.sway.focused_app_id();
  platform::prepare_paste_keys();
  const std::string sentence = "Dictated into foot, word for word.";
  auto pasted = dictation::paste_text_task(sentence, testsupport::paste_deps());
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  std::string typed;
  EXPECT_TRUE(testsupport::eventually([&] { return (typed = testsupport::read_all(file)) == sentence; }, 10s))
      << "foot got \"" << typed << "\"";
  EXPECT_EQ(typed.find('\x16'), std::string::npos);
}

TEST(WaylandClipboard, SavesPastesAndRestoresTextAndImageOfANativeApp) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  const std::string png = testsupport::make_png(bed.dir / "user.png");
  ASSERT_FALSE(png.empty());
  testsupport::GtkPeer peer({.copy_text = "the user's text", .copy_png = bed.dir / "user.png"}, bed.env(),
                            bed.dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  platform::prepare_paste_keys();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;

  // Saved: every format the application offers.
  auto saved = (*clip)->read_all();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(text_of(saved->find("text/plain;charset=utf-8")), "the user's text");
  ASSERT_NE(saved->find("image/png"), nullptr);
  EXPECT_EQ(saved->find("image/png")->data, std::vector<unsigned char>(png.begin(), png.end()));

  // Our text goes out; the paste is seen as a request for it.
  auto write = (*clip)->write_text("dictated words");
  ASSERT_TRUE(write) << write.error().message;
  EXPECT_TRUE((*clip)->holds(*write));
  const uint64_t seen = (*clip)->data_requests(*write);
  ASSERT_TRUE(platform::post_paste_shortcut());
  EXPECT_GT((*clip)->wait_for_data_request(*write, seen, testsupport::scaled(5s)), seen);
  EXPECT_TRUE(peer.wait_for_entry("dictated words")) << peer.log_text();

  // Restored: both formats come back for every other client.
  auto restored = (*clip)->write_all(*saved);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "text/plain;charset=utf-8"),
            "the user's text");
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "image/png"), png);
}

// The dictation's own paste, as the app runs it, into a native app.
TEST(WaylandClipboard, TheDictationsPasteLandsAndTheUsersTextAndImageComeBack) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  const std::string png = testsupport::make_png(bed.dir / "user.png", "teal");
  ASSERT_FALSE(png.empty());
  testsupport::GtkPeer peer({.copy_text = "copied before", .copy_png = bed.dir / "user.png"}, bed.env(),
                            bed.dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  platform::prepare_paste_keys();
  auto pasted = dictation::paste_text_task("héllo wörld ✓", testsupport::paste_deps());
  ASSERT_TRUE(pasted) << pasted.error().error.chain();
  EXPECT_TRUE(peer.wait_for_entry("héllo wörld ✓")) << peer.log_text();
  const auto env = bed.sway.environment();
  EXPECT_TRUE(testsupport::eventually(
      [&] { return testsupport::read_wayland_clipboard(env, "text/plain;charset=utf-8") == "copied before"; }, 5s))
      << testsupport::read_wayland_clipboard(env, "text/plain;charset=utf-8");
  EXPECT_EQ(testsupport::read_wayland_clipboard(env, "image/png"), png);
  EXPECT_EQ(bed.sway.focused_app_id(), "dictation_gtk_peer");
}

// The seat and the data-control manager, as a registry announces them.
void bind_seat_and_data_control(wl_registry* registry, uint32_t name, const char* interface, wl_seat*& seat,
                                wl_proxy*& manager) {
  if (std::string(interface) == wl_seat_interface.name && !seat) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::string(interface) == zwlr_data_control_manager_v1_interface.name) {
    manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}

// Another application holding the clipboard (text and a picture) whose every
// answer comes `late`, as from one whose main loop is busy. It takes the
// clipboard through data-control (no window, so the focus stays where it
// is) and still answers what it was asked after another client took the
// clipboard over, as applications do.
class BusyOwner {
 public:
  BusyOwner(std::string text, std::string png, std::chrono::milliseconds late)
      : text_(std::move(text)), png_(std::move(png)), late_(late) {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    wl_display_roundtrip(display_);
    if (!seat_ || !manager_) return;
    const auto& family = platform::wl::wlr_data_control();
    device_ = platform::wl::data_control_get_device(manager_, family, seat_);
    wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<platform::wl::DataControlDeviceListener*>(&kDevice)), this);
    source_ = platform::wl::data_control_create_source(manager_, family);
    wl_proxy_add_listener(source_, reinterpret_cast<void (**)(void)>(const_cast<platform::wl::DataControlSourceListener*>(&kSource)), this);
    platform::wl::data_control_source_offer(source_, "text/plain;charset=utf-8");
    platform::wl::data_control_source_offer(source_, "image/png");
    platform::wl::data_control_set_selection(device_, source_);
    ok_ = wl_display_roundtrip(display_) >= 0;
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~BusyOwner() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (auto& t : answers_) t.join();
    if (stop_ >= 0) close(stop_);
    if (display_) wl_display_disconnect(display_);
  }
  bool ok() const { return ok_; }

 private:
  void loop() {
    while (true) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      wl_display_flush(display_);
      pollfd p[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) {
        wl_display_cancel_read(display_);
        return;
      }
      if (wl_display_read_events(display_) < 0) return;
      wl_display_dispatch_pending(display_);
    }
  }
  void send(const char* mime, int fd) {
    const std::string data = std::string(mime) == "image/png" ? png_ : text_;
    std::lock_guard lk(lock_);
    answers_.emplace_back([fd, data, late = late_] {
      std::this_thread::sleep_for(late);
      size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(fd);
    });
  }

  static void global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* o = static_cast<BusyOwner*>(self);
    bind_seat_and_data_control(registry, name, interface, o->seat_, o->manager_);
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {global, global_remove};
  static constexpr platform::wl::DataControlDeviceListener kDevice = {
      [](void*, wl_proxy*, wl_proxy*) {}, [](void*, wl_proxy*, wl_proxy*) {}, [](void*, wl_proxy*) {},
      [](void*, wl_proxy*, wl_proxy*) {}};
  static constexpr platform::wl::DataControlSourceListener kSource = {
      [](void* self, wl_proxy*, const char* mime, int32_t fd) { static_cast<BusyOwner*>(self)->send(mime, fd); },
      [](void*, wl_proxy*) {}};

  std::string text_, png_;
  std::chrono::milliseconds late_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  wl_proxy* source_ = nullptr;
  bool ok_ = false;
  int stop_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::thread> answers_;
};

// An owner too busy to answer within the save's budget: the paste is not
// held up, and the user's copy comes back once the owner answers, instead
// of the dictation staying on the clipboard in its place.
TEST(WaylandClipboard, ABusyOwnersCopyComesBackAfterThePaste) {
  SKIP_WITHOUT_SWAY();
  // The owner's late answers may find a reader that gave up.
  signal(SIGPIPE, SIG_IGN);
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  const std::string png = testsupport::make_png(bed.dir / "user.png", "teal");
  ASSERT_FALSE(png.empty());
  // The keyboard and the clipboard are ours before the user's application
  // starts, as when the application runs.
  platform::prepare_paste_keys();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;
  testsupport::GtkPeer peer({.app_id = "quillora.target"}, bed.env(), bed.dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  const auto env = bed.sway.environment();
  std::string field;
  for (const auto late : {500ms, 3000ms}) {
    const std::string name = std::to_string(late.count()) + " ms";
    BusyOwner owner("the user's text " + name, png, testsupport::scaled(late));
    ASSERT_TRUE(owner.ok()) << name;
    // Our connection has seen the owner's copy: something is there that
    // cannot be read at once.
    ASSERT_TRUE(testsupport::eventually([&] { return !(*clip)->read_all_within(0ms); }, 5s)) << name;
    auto deps = testsupport::paste_deps();
    deps.late_wait = testsupport::scaled(late + 5000ms);
    const std::string text = " busy " + name;
    auto pasted = dictation::paste_text_task(text, deps);
    ASSERT_TRUE(pasted) << name << ": " << pasted.error().error.chain();
    field += text;
    EXPECT_TRUE(peer.wait_for_entry(field)) << name << "\n" << peer.log_text();
    std::string got;
    EXPECT_TRUE(testsupport::eventually(
        [&] { return (got = testsupport::read_wayland_clipboard(env, "text/plain;charset=utf-8")) == "the user's text " + name; },
        testsupport::scaled(late + 8000ms), 100ms))
        << name << ": " << got;
    EXPECT_EQ(testsupport::read_wayland_clipboard(env, "image/png"), png) << name;
  }
  EXPECT_EQ(peer.log_text().find("focus-out"), std::string::npos) << peer.log_text();
}

TEST(WaylandClipboard, ANewerCopyIsNeverOverwrittenAndAnEmptySaveLeavesTheClipboardAlone) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  testsupport::GtkPeer peer({.copy_text = "first"}, bed.env(), bed.dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;
  auto write = (*clip)->write_text("ours");
  ASSERT_TRUE(write);
  EXPECT_TRUE(testsupport::eventually([&] { return peer.log_text().find("clipboard-lost") != std::string::npos; }, 5s));
  // Another application copies: our write no longer holds.
  testsupport::ChildProcess other({"wl-copy", "--foreground", "newer"}, bed.sway.environment(), bed.dir / "copy.log");
  EXPECT_TRUE(testsupport::eventually([&] { return !(*clip)->holds(*write); }, 5s));
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "text/plain"), "newer");
  other.stop();

  // Nothing saved is nothing to put back: the clipboard stays as it is.
  auto again = (*clip)->write_text("ours again");
  ASSERT_TRUE(again);
  ASSERT_TRUE((*clip)->write_all({}));
  EXPECT_TRUE((*clip)->holds(*again));
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "text/plain"), "ours again");
}

// An owner writing with plain blocking write() and no retry, as simple
// tools do: a copy far larger than a pipe holds comes back whole.
TEST(WaylandClipboard, APlainWritersCopyOfSeveralMiBIsReadWhole) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;
  std::string text(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  BusyOwner owner(text, "", 0ms);
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(testsupport::eventually([&] { return !(*clip)->read_all_within(0ms); }, 5s));
  auto got = (*clip)->read_all_within(testsupport::scaled(10s));
  ASSERT_TRUE(got) << got.error().message;
  const auto* f = got->find("text/plain;charset=utf-8");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->data.size(), text.size());
  EXPECT_TRUE(text_of(f) == text);
}

// Another client reading the selection through data-control, as a
// clipboard manager does: it asks for a format and gets the pipe to read.
class SelectionReader {
 public:
  SelectionReader() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    wl_display_roundtrip(display_);
    if (!seat_ || !manager_) return;
    device_ = platform::wl::data_control_get_device(manager_, platform::wl::wlr_data_control(), seat_);
    wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<platform::wl::DataControlDeviceListener*>(&kDevice)), this);
    ok_ = wl_display_roundtrip(display_) >= 0;
  }
  ~SelectionReader() {
    if (display_) wl_display_disconnect(display_);
  }
  bool ok() const { return ok_; }
  // The read end of a pipe the selection's owner writes `mime` into; -1
  // when there is no selection.
  int receive(const char* mime) {
    wl_display_roundtrip(display_);
    if (!offer_) return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    platform::wl::data_control_offer_receive(offer_, mime, p[1]);
    close(p[1]);
    wl_display_roundtrip(display_);
    return p[0];
  }

 private:
  static void global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* r = static_cast<SelectionReader*>(self);
    bind_seat_and_data_control(registry, name, interface, r->seat_, r->manager_);
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}
  static void selection(void* self, wl_proxy*, wl_proxy* offer) { static_cast<SelectionReader*>(self)->offer_ = offer; }
  static constexpr wl_registry_listener kRegistry = {global, global_remove};
  static constexpr platform::wl::DataControlDeviceListener kDevice = {
      [](void*, wl_proxy*, wl_proxy*) {}, selection, [](void*, wl_proxy*) {}, [](void*, wl_proxy*, wl_proxy*) {}};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  wl_proxy* offer_ = nullptr;
  bool ok_ = false;
};

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Everything of `fd` until its end (bounded); the bytes read.
std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A manager asks for every format of every new selection: many readers at
// once, none reading yet, cost no thread each, and each gets the whole copy.
TEST(WaylandClipboard, ManyWaitingReadersOfALargeCopyCostNoThreadAndEachGetsItAll) {
  SKIP_WITHOUT_SWAY();
  signal(SIGPIPE, SIG_IGN);
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;
  std::string text(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i * 11 % 26);
  ASSERT_TRUE((*clip)->write_text(text));
  SelectionReader reader;
  ASSERT_TRUE(reader.ok());
  const size_t threads_before = thread_count();
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    const int fd = reader.receive(i % 2 ? "text/plain" : "text/plain;charset=utf-8");
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Every request is being served once its pipe holds data.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(testsupport::scaled(5s).count())), 1);
  }
  EXPECT_LE(thread_count(), threads_before);
  for (int fd : fds) {
    EXPECT_TRUE(read_to_end(fd, testsupport::scaled(10s)) == text);
    close(fd);
  }
}

// The compositor restarts under the running application (same socket
// name): the clipboard works again, and the old connection, let go on its
// own thread, ends without touching what it freed.
TEST(WaylandClipboard, WorksAgainAfterTheCompositorRestarts) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;
  ASSERT_TRUE((*clip)->write_text("before the restart"));
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "text/plain"), "before the restart");
  auto old_connection = platform::wl::Client::get();
  ASSERT_TRUE(old_connection);

  ASSERT_TRUE(bed.sway.restart()) << bed.sway.error();
  // The old connection notices, and says so.
  EXPECT_TRUE(testsupport::eventually([&] { return !(*clip)->write_text("lost"); }, 5s));
  support::Result<std::shared_ptr<platform::Clipboard>> again = std::unexpected(support::Error("not yet"));
  ASSERT_TRUE(testsupport::eventually([&] { return (again = platform::system_clipboard()).has_value(); }, 5s))
      << again.error().message;
  ASSERT_TRUE((*again)->write_text("after the restart"));
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "text/plain"), "after the restart");

  // The old connection's last owner is a job on its own thread.
  clip = std::unexpected(support::Error("let go"));
  std::weak_ptr<platform::wl::Client> gone = *old_connection;
  auto last = std::move(*old_connection);
  old_connection = std::unexpected(support::Error("let go"));
  last->post([last] {});
  last.reset();
  EXPECT_TRUE(testsupport::eventually([&] { return gone.expired(); }, 5s));
  EXPECT_TRUE((*again)->write_text("still working"));
  EXPECT_EQ(testsupport::read_wayland_clipboard(bed.sway.environment(), "text/plain"), "still working");
}

// A clipboard manager (wl-paste --watch, as cliphist runs it) reads every
// new selection; on a loaded machine its read comes after the paste keys.
// Into an application that takes no paste, that read is no paste: the
// failure is reported and the text stays on the clipboard. Into one that
// pastes, the paste still counts.
TEST(WaylandClipboard, AClipboardManagersReadIsNoPaste) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  const auto env = bed.sway.environment();
  platform::prepare_paste_keys();
  auto clip = platform::system_clipboard();
  ASSERT_TRUE(clip) << clip.error().message;
  const auto seen_log = bed.dir / "manager.log";
  testsupport::ChildProcess manager({"wl-paste", "--watch", "sh", "-c", "cat >> \"$0\"; echo >> \"$0\"", seen_log.string()},
                                    env, bed.dir / "wl-paste.log");
  // The manager has read what was copied earlier.
  ASSERT_TRUE((*clip)->write_text("copied earlier"));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return testsupport::read_all(seen_log).find("copied earlier") != std::string::npos; }, 5s));

  // Held up from before the paste until its keys are out.
  auto deps = testsupport::paste_deps();
  deps.post_paste_keys = [&] {
    auto posted = platform::post_paste_shortcut();
    manager.signal(SIGCONT);
    return posted;
  };
  auto late_manager_read = [&](const std::string& text) {
    return testsupport::read_all(seen_log).find(text) != std::string::npos;
  };

  {
    testsupport::GtkPeer pasting({.app_id = "quillora.target"}, bed.env(), bed.dir / "pasting.log");
    ASSERT_TRUE(pasting.wait_ready()) << pasting.log_text();
    ASSERT_TRUE(bed.sway.wait_for_focus("quillora.target", 5s));
    manager.signal(SIGSTOP);
    auto pasted = dictation::paste_text_task("pasted words", deps);
    ASSERT_TRUE(pasted) << pasted.error().error.chain();
    EXPECT_TRUE(pasting.wait_for_entry("pasted words")) << pasting.log_text();
    EXPECT_TRUE(testsupport::eventually([&] { return late_manager_read("pasted words"); }, 5s));
  }

  testsupport::GtkPeer viewer({.read_only = true, .app_id = "quillora.viewer"}, bed.env(), bed.dir / "viewer.log");
  ASSERT_TRUE(viewer.wait_ready()) << viewer.log_text();
  ASSERT_TRUE(bed.sway.wait_for_focus("quillora.viewer", 5s));
  manager.signal(SIGSTOP);
  auto pasted = dictation::paste_text_task("nobody pastes this", deps);
  EXPECT_TRUE(testsupport::eventually([&] { return late_manager_read("nobody pastes this"); }, 5s));
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error().text_on_clipboard);
  EXPECT_EQ(pasted.error().error.text(), dictation::kPasteFailedText);
  std::this_thread::sleep_for(testsupport::scaled(600ms));
  EXPECT_EQ(testsupport::read_wayland_clipboard(env, "text/plain"), "nobody pastes this");
  EXPECT_FALSE(viewer.entry_changed()) << viewer.log_text();
}

TEST(WaylandFrontmostApp, NamesTheFocusedToplevelsAppId) {
  SKIP_WITHOUT_SWAY();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  EXPECT_EQ(platform::frontmost_app_name(), "");
  testsupport::GtkPeer first({.app_id = "quillora.first"}, bed.env(), bed.dir / "first.log");
  ASSERT_TRUE(first.wait_ready()) << first.log_text();
  EXPECT_TRUE(testsupport::eventually([] { return platform::frontmost_app_name() == "quillora.first"; }, 5s))
      << platform::frontmost_app_name();
  testsupport::GtkPeer second({.app_id = "quillora.second"}, bed.env(), bed.dir / "second.log");
  ASSERT_TRUE(second.wait_ready()) << second.log_text();
  EXPECT_TRUE(testsupport::eventually([] { return platform::frontmost_app_name() == "quillora.second"; }, 5s))
      << platform::frontmost_app_name();
  second.kill_now();
  EXPECT_TRUE(testsupport::eventually([] { return platform::frontmost_app_name() == "quillora.first"; }, 5s))
      << platform::frontmost_app_name();
}

// An X server beside the compositor (XWayland's place) has XInput 2.2 and
// XTest: on Wayland they reach no native application and grant nothing.
TEST(WaylandPermissions, XServerExtensionsGrantNothingAndTheMissingCardSaysHow) {
  SKIP_WITHOUT_SWAY();
  testsupport::VirtualDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  Bed bed;
  ASSERT_TRUE(bed.sway.ok()) << bed.sway.error();
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  ASSERT_TRUE(platform::session().wayland());
  EXPECT_FALSE(platform::input_monitoring_granted());
  // The binding runs this very program, by the name a shell finds it, and
  // the card gives Sway's lines.
  auto cards = platform::permission_cards();
  EXPECT_STREQ(platform::fact_name(cards.input_monitoring.heard), "nothing");
  EXPECT_EQ(cards.program, platform::hotkey_program());
  EXPECT_EQ(cards.desktop, "sway");
  // Pasting has its Wayland mechanisms here: virtual keyboard and data-control.
  EXPECT_TRUE(platform::accessibility_granted());
  EXPECT_STREQ(platform::fact_name(cards.accessibility.keys), "virtual_keyboard");
  EXPECT_STREQ(platform::fact_name(cards.accessibility.missing), "nothing");
  // A compositor binding that reached us is the hotkey working.
  platform::note_hotkey_command();
  EXPECT_TRUE(platform::input_monitoring_granted());
  EXPECT_STREQ(platform::fact_name(platform::permission_cards().input_monitoring.heard), "commands");
}

// A Wayland session whose compositor names no toplevels: no name at all,
// even when XWayland has an active window of its own (an X11 app the user
// left long ago).
TEST(WaylandFrontmostApp, WithoutAToplevelListTheNameIsEmptyNeverXWaylands) {
  testsupport::DictationXvfb x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::TempDir dir;
  testsupport::GtkPeer peer({.app_id = "stale-x11-app"}, x.environment(), dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text();
  for (const auto& [k, v] : x.environment()) setenv(k.c_str(), v.c_str(), 1);
  setenv("QUILLORA_SESSION", "wayland", 1);
  setenv("WAYLAND_DISPLAY", (dir / "no-compositor-here").c_str(), 1);
  ASSERT_TRUE(platform::session().wayland());
  EXPECT_EQ(platform::frontmost_app_name(), "");
}

// GNOME's compositor names no toplevels to anyone: no name at all, neither
// for an X11 app through XWayland that had the focus, nor for the native app
// that took it since.
TEST(WaylandFrontmostApp, OnMutterTheNameIsAlwaysEmpty) {
  SKIP_WITHOUT_MUTTER();
  testsupport::MutterSession gnome;
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  ASSERT_FALSE(gnome.x11_display().empty());
  testsupport::TempDir dir;
  auto env = gnome.environment();
  env["WAYLAND_DISPLAY"] = (gnome.runtime_dir() / gnome.socket()).string();
  for (const auto& [k, v] : env) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  ASSERT_TRUE(platform::session().wayland());
  auto x11_env = env;
  x11_env["GDK_BACKEND"] = "x11";
  testsupport::GtkPeer x11_app({.app_id = "stale-x11-app"}, testsupport::extra_env(x11_env), dir / "x11.log");
  ASSERT_TRUE(x11_app.wait_ready(30s)) << x11_app.log_text();
  EXPECT_EQ(platform::frontmost_app_name(), "");
  testsupport::GtkPeer native({.app_id = "quillora.native"}, testsupport::extra_env(env), dir / "native.log");
  ASSERT_TRUE(native.wait_ready(30s)) << native.log_text();
  EXPECT_EQ(platform::frontmost_app_name(), "");
}

}  // namespace
