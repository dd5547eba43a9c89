// The key tap on keyboard devices, on a stand-in device folder: FIFOs named
// event* carry input_event records as a kernel device would, new ones join
// while the tap runs, and a device that goes away releases what it held.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "dictation/hotkey_choice.hpp"
#include "dictation/hotkey_listener.hpp"
#include "platform/wayland/evdev_key_tap.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::KeyTapEvent;
using Kind = KeyTapEvent::Kind;

namespace {

// A stand-in device: a FIFO the tap opens as it would /dev/input/eventN.
class FakeDevice {
 public:
  FakeDevice(const std::filesystem::path& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
  }
  ~FakeDevice() { unplug(); }

  // Opens the writing end once the tap reads the FIFO (open fails with ENXIO
  // until a reader has it open).
  bool connect() {
    return testsupport::eventually(
        [&] {
          fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd_ >= 0;
        },
        5000ms);
  }
  void key(uint16_t code, int value) {
    send({make(EV_KEY, code, value), make(EV_SYN, SYN_REPORT, 0)});
  }
  void send(const std::vector<input_event>& events) {
    write_bytes(reinterpret_cast<const char*>(events.data()), events.size() * sizeof(input_event));
  }
  void write_bytes(const char* data, size_t size) {
    ASSERT_EQ(write(fd_, data, size), static_cast<ssize_t>(size));
  }
  // Bytes written and not yet read by the tap.
  int unread() const {
    int n = -1;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  void unplug() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  static input_event make(uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Runs a tap on a thread and collects what it delivers.
class RunningTap {
 public:
  explicit RunningTap(platform::EvdevTapOptions options) {
    auto tap = platform::install_evdev_key_tap(std::move(options));
    if (!tap) {
      ADD_FAILURE() << tap.error().chain();
      return;
    }
    tap_ = std::move(*tap);
    thread_ = std::thread([this] {
      ended_ = tap_->run([this](const KeyTapEvent& ev) {
        std::lock_guard lk(lock_);
        events_.push_back(ev);
      });
      done_ = true;
    });
  }
  ~RunningTap() {
    if (tap_) tap_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<KeyTapEvent> events() {
    std::lock_guard lk(lock_);
    return events_;
  }
  bool has(size_t n) {
    return testsupport::eventually([&] { return events().size() >= n; }, 5000ms);
  }
  platform::KeyTap& tap() { return *tap_; }
  bool done() const { return done_; }
  const support::Result<void>& ended() const { return ended_; }

 private:
  std::unique_ptr<platform::KeyTap> tap_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<KeyTapEvent> events_;
  std::atomic<bool> done_{false};
  support::Result<void> ended_;
};

std::string text(const std::vector<KeyTapEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    out += (e.kind == Kind::KeyDown ? "K" : (e.down ? "D" : "U")) + std::to_string(e.key_code);
  }
  return out;
}

platform::InputDeviceFacts facts(const char* name, const char* phys, uint16_t bus, std::vector<int> keys) {
  platform::InputDeviceFacts f;
  f.name = name;
  f.phys = phys;
  f.bustype = bus;
  f.key_events = !keys.empty();
  for (int k : keys) f.keys.set(k);
  return f;
}

platform::InputDeviceFacts typing_keyboard() {
  return facts("AT Translated Set 2 keyboard", "isa0060/serio0/input0", BUS_I8042,
               {KEY_A, KEY_Z, KEY_SPACE, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_V});
}

// What the paste keyboard tells the kernel about itself, and its keys.
platform::InputDeviceFacts paste_keyboard(const char* phys = "quillora/paste-keyboard") {
  std::vector<int> all;
  for (int k = 1; k <= KEY_MICMUTE; ++k) all.push_back(k);
  return facts("Quillora paste keyboard", phys, BUS_VIRTUAL, all);
}

// FIFOs answer no device queries: each stand-in tells the tap the facts
// given for its node here, and the others a plain keyboard's.
platform::EvdevTapOptions fake_folder(const std::filesystem::path& dir,
                                      std::map<std::string, std::optional<platform::InputDeviceFacts>> nodes = {}) {
  platform::EvdevTapOptions o;
  o.folder = dir.string();
  std::map<ino_t, std::optional<platform::InputDeviceFacts>> by_inode;
  for (auto& [name, f] : nodes) {
    struct stat st {};
    if (stat((dir / name).c_str(), &st) != 0) ADD_FAILURE() << "no node " << name;
    by_inode[st.st_ino] = f;
  }
  o.describe = [by_inode](int fd) -> std::optional<platform::InputDeviceFacts> {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    auto it = by_inode.find(st.st_ino);
    return it == by_inode.end() ? typing_keyboard() : it->second;
  };
  return o;
}

}  // namespace

TEST(PlatformEvdevKeyTap, KeysBecomeX11StyleEventsWithoutRepeatsOrButtons) {
  testsupport::TempDir dir;
  FakeDevice kbd(dir / "event3");
  testsupport::write_all(dir / "mice", "");  // not an event node: never opened
  RunningTap run(fake_folder(dir.path()));
  ASSERT_TRUE(kbd.connect());
  kbd.key(KEY_RIGHTCTRL, 1);
  kbd.key(KEY_RIGHTCTRL, 2);  // auto-repeat
  kbd.key(KEY_A, 1);
  kbd.key(KEY_A, 2);
  kbd.key(KEY_A, 0);          // a plain key's release is not reported
  kbd.key(BTN_LEFT, 1);       // a touchpad button on a combined device
  kbd.key(KEY_LEFTSHIFT, 1);
  kbd.key(KEY_LEFTSHIFT, 0);
  kbd.key(KEY_RIGHTCTRL, 0);
  kbd.key(KEY_RIGHTALT, 1);
  kbd.key(KEY_RIGHTMETA, 1);
  ASSERT_TRUE(run.has(7)) << text(run.events());
  // X11 key codes: evdev + 8 (Right Ctrl 105, A 38, Left Shift 50, Right Alt
  // 108, Right Super 134).
  EXPECT_EQ(text(run.events()), "D105 K38 D50 U50 U105 D108 D134");
  EXPECT_EQ(run.tap().hotkey_key_codes(), (platform::HotkeyKeyCodes{105, 134, 108, 105}));
}

TEST(PlatformEvdevKeyTap, RecordsSplitAcrossReadsAreJoined) {
  testsupport::TempDir dir;
  FakeDevice kbd(dir / "event0");
  RunningTap run(fake_folder(dir.path()));
  ASSERT_TRUE(kbd.connect());
  const input_event evs[] = {FakeDevice::make(EV_KEY, KEY_RIGHTCTRL, 1), FakeDevice::make(EV_KEY, KEY_B, 1)};
  const char* bytes = reinterpret_cast<const char*>(evs);
  kbd.write_bytes(bytes, 5);
  // The tap has read the first piece alone before the rest is written.
  ASSERT_TRUE(testsupport::eventually([&] { return kbd.unread() == 0; }, 5000ms));
  kbd.write_bytes(bytes + 5, sizeof evs - 5);
  ASSERT_TRUE(run.has(2));
  EXPECT_EQ(text(run.events()), "D105 K56");
}

TEST(PlatformEvdevKeyTap, HotPluggedKeyboardJoinsAndUnpluggedOneReleasesItsModifiers) {
  testsupport::TempDir dir;
  RunningTap run(fake_folder(dir.path()));  // no device at start
  FakeDevice late(dir / "event7");          // plugged in while the tap runs
  ASSERT_TRUE(late.connect());
  late.key(KEY_RIGHTCTRL, 1);
  late.key(KEY_LEFTALT, 1);
  ASSERT_TRUE(run.has(2));
  // Unplugged while both are held: the tap reports them released, or the
  // recording would never end.
  late.unplug();
  ASSERT_TRUE(run.has(4));
  const auto events = run.events();
  EXPECT_EQ(text({events.begin(), events.begin() + 2}), "D105 D64");
  const std::string ups = text({events.begin() + 2, events.end()});
  EXPECT_TRUE(ups == "U64 U105" || ups == "U105 U64") << ups;
  // Plugged in again under the same name: read again.
  std::filesystem::remove(dir / "event7");
  FakeDevice again(dir / "event7");
  ASSERT_TRUE(again.connect());
  again.key(KEY_RIGHTMETA, 1);
  ASSERT_TRUE(run.has(5));
  EXPECT_EQ(text({run.events().back()}), "D134");
  EXPECT_FALSE(run.done());
}

TEST(PlatformEvdevKeyTap, StoppingReleasesHeldModifiersAndNonKeyboardsAreSkipped) {
  testsupport::TempDir dir;
  FakeDevice kbd(dir / "event1");
  FakeDevice pad(dir / "event2");
  auto options = fake_folder(dir.path(), {{"event2", facts("Touchpad", "", BUS_I8042, {BTN_LEFT, BTN_TOUCH})}});
  {
    RunningTap run(options);
    ASSERT_TRUE(kbd.connect());
    // The tap never keeps the other node open: a writer finds no reader.
    const int pad_fd = open((dir / "event2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(pad_fd, 0);
    if (pad_fd >= 0) close(pad_fd);
    kbd.key(KEY_RIGHTCTRL, 1);
    ASSERT_TRUE(run.has(1));
    run.tap().stop();
    ASSERT_TRUE(testsupport::eventually([&] { return run.done(); }, 5000ms));
    EXPECT_EQ(text(run.events()), "D105 U105");
    ASSERT_FALSE(run.ended());
    EXPECT_EQ(run.ended().error().chain(), "the key tap was stopped");
  }
}

TEST(PlatformEvdevKeyTap, AMissingFolderFailsAndARemovedOneEndsTheRun) {
  auto missing = platform::install_evdev_key_tap({.folder = "/nonexistent/input"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("/nonexistent/input"), std::string::npos);

  auto dir = std::make_unique<testsupport::TempDir>();
  const auto path = dir->path();
  RunningTap run(fake_folder(path));
  dir.reset();  // the folder goes away
  ASSERT_TRUE(testsupport::eventually([&] { return run.done(); }, 5000ms));
  ASSERT_FALSE(run.ended());
  EXPECT_NE(run.ended().error().chain().find("went away"), std::string::npos);
}

TEST(PlatformEvdevKeyTap, ANonDeviceIsNoKeyboard) {
  testsupport::TempDir dir;
  testsupport::write_all(dir / "event0", "not a device");
  const int fd = open((dir / "event0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(platform::evdev_is_keyboard(fd));
  close(fd);
}

// The whole way from a device to the controller's channel: a chord that
// cancels, a hold, and the choice read at every event.
TEST(PlatformEvdevKeyTap, GesturesReachTheListenerChannel) {
  testsupport::TempDir dir;
  FakeDevice kbd(dir / "event4");
  dictation::HOTKEY_CHOICE = 3;  // right_control
  auto [tx, rx] = dictation::make_hotkey_channel();
  dictation::HotkeyListenerOptions opts;
  opts.install = [&] { return platform::install_evdev_key_tap(fake_folder(dir.path())); };
  dictation::HotkeyListener listener(std::move(tx), opts);
  ASSERT_TRUE(kbd.connect());
  auto next = [&] {
    auto got = rx.recv_until(std::chrono::steady_clock::now() + testsupport::scaled(5000ms));
    if (!std::holds_alternative<dictation::HotkeyEvent>(got)) return '-';
    return "PHRC"[static_cast<int>(std::get<dictation::HotkeyEvent>(got))];
  };
  kbd.key(KEY_RIGHTCTRL, 1);
  EXPECT_EQ(next(), 'P');
  kbd.key(KEY_C, 1);
  EXPECT_EQ(next(), 'C');
  kbd.key(KEY_RIGHTCTRL, 0);  // ends the cancelled hold: nothing
  kbd.key(KEY_RIGHTCTRL, 1);
  EXPECT_EQ(next(), 'P');
  kbd.key(KEY_RIGHTCTRL, 0);
  EXPECT_EQ(next(), 'R');
  // Another choice listens to another key: Right Alt now.
  dictation::HOTKEY_CHOICE = 2;
  kbd.key(KEY_RIGHTCTRL, 1);
  kbd.key(KEY_RIGHTCTRL, 0);
  kbd.key(KEY_RIGHTALT, 1);
  EXPECT_EQ(next(), 'P');
  dictation::HOTKEY_CHOICE = 0;
}

// The paste keyboard Quillora makes for itself (uinput) declares every key;
// its Ctrl+V landing while the user holds the hotkey must not read as a
// chord. The tap never opens it, and the session probe, by the same rule,
// does not count it as a keyboard the user may read.
TEST(PlatformEvdevKeyTap, OurOwnPasteKeyboardIsNeverRead) {
  testsupport::TempDir dir;
  FakeDevice kbd(dir / "event1");
  FakeDevice paste(dir / "event2");
  FakeDevice pedal(dir / "event3");
  const auto pedal_facts = facts("Foot pedal", "usb-0000:00:14.0-2/input0", BUS_USB, {KEY_RIGHTCTRL});
  RunningTap run(fake_folder(dir.path(), {{"event2", paste_keyboard()}, {"event3", pedal_facts}}));
  ASSERT_TRUE(kbd.connect());
  ASSERT_TRUE(pedal.connect());
  const int paste_fd = open((dir / "event2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(paste_fd, 0) << "the paste keyboard was opened";
  if (paste_fd >= 0) close(paste_fd);
  pedal.key(KEY_RIGHTCTRL, 1);
  ASSERT_TRUE(run.has(1));
  kbd.key(KEY_A, 1);
  ASSERT_TRUE(run.has(2));
  pedal.key(KEY_RIGHTCTRL, 0);
  ASSERT_TRUE(run.has(3));
  EXPECT_EQ(text(run.events()), "D105 K38 U105");
}

TEST(PlatformEvdevKeyTap, OneRuleSaysWhatIsAKeyboard) {
  const struct {
    const char* what;
    platform::InputDeviceFacts device;
    bool keyboard;
  } rows[] = {
      {"a typing keyboard", typing_keyboard(), true},
      {"a pedal with Right Control only", facts("Pedal", "", BUS_USB, {KEY_RIGHTCTRL}), true},
      {"a macro pad with Right Alt", facts("Pad", "", BUS_USB, {KEY_RIGHTALT, KEY_F13}), true},
      {"a power button", facts("Power Button", "PNP0C0C/button/input0", BUS_HOST, {KEY_POWER}), false},
      {"a mouse", facts("Mouse", "", BUS_USB, {BTN_LEFT, BTN_RIGHT}), false},
      {"no key events", facts("Accelerometer", "", BUS_I2C, {}), false},
      {"our paste keyboard", paste_keyboard(), false},
      {"our paste keyboard, placed elsewhere", paste_keyboard("virtual/input7"), false},
      {"another program's virtual keyboard",
       facts("ydotoold virtual device", "", BUS_VIRTUAL, {KEY_A, KEY_Z, KEY_SPACE}), true},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::is_user_keyboard(r.device), r.keyboard) << r.what;

  // The session probe's answer: only the paste keyboard is no keyboard to
  // read; a pedal is.
  testsupport::TempDir dir;
  testsupport::write_all(dir / "event0", "");
  testsupport::write_all(dir / "event1", "");
  auto only_paste = fake_folder(dir.path(), {{"event0", paste_keyboard()}, {"event1", std::nullopt}});
  EXPECT_FALSE(platform::keyboards_readable(dir.path(), only_paste.describe));
  testsupport::write_all(dir / "event2", "");
  auto with_pedal = fake_folder(dir.path(), {{"event0", paste_keyboard()}, {"event1", std::nullopt},
                                             {"event2", facts("Pedal", "", BUS_USB, {KEY_RIGHTCTRL})}});
  EXPECT_TRUE(platform::keyboards_readable(dir.path(), with_pedal.describe));
}
