#include "platform/wayland/evdev_key_tap.hpp"

#include "platform/wayland/uinput_keyboard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace platform {
namespace {

constexpr uint32_t kX11Offset = 8;  // X11 key code = evdev code + 8

bool is_modifier(uint16_t code) {
  switch (code) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
    case KEY_CAPSLOCK:
    case KEY_NUMLOCK:
      return true;
    default:
      return false;
  }
}

// Mouse, joystick and pad buttons share EV_KEY with the keys; X11 raw key
// events never carry them.
bool is_button(uint16_t code) {
  return (code >= BTN_MISC && code < KEY_OK) || code >= BTN_TRIGGER_HAPPY;
}

bool is_event_node(const char* name) { return std::strncmp(name, "event", 5) == 0; }

template <size_t N>
bool bit(const unsigned long (&bits)[N], unsigned n) {
  constexpr unsigned per = 8 * sizeof(unsigned long);
  return n / per < N && (bits[n / per] >> (n % per)) & 1UL;
}

struct Device {
  int fd = -1;
  std::string buffered;          // a partial record (pipes may split one)
  std::set<uint16_t> held;       // modifiers down, to release if the device goes
  bool dropped = false;          // the kernel dropped events: skip to the next report
};

class EvdevKeyTap final : public KeyTap {
 public:
  EvdevKeyTap(EvdevTapOptions options, int inotify_fd) : options_(std::move(options)), inotify_(inotify_fd) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~EvdevKeyTap() override {
    for (auto& [name, dev] : devices_) close(dev.fd);
    close(inotify_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  HotkeyKeyCodes hotkey_key_codes() const override { return evdev_hotkey_key_codes(); }

  void stop() override {
    stopping_ = true;
    if (wake_[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] auto n = write(wake_[1], &c, 1);
    }
  }

  void scan() {
    DIR* dir = opendir(options_.folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
      if (is_event_node(e->d_name)) open_device(e->d_name);
    }
    closedir(dir);
  }

  support::Result<void> run(const std::function<void(const KeyTapEvent&)>& on_event) override {
    on_event_ = &on_event;
    auto result = loop();
    // A key held on a device that is no longer read would stay down for
    // good: the next tap starts from nothing held.
    for (auto& [name, dev] : devices_) release_all(dev);
    on_event_ = nullptr;
    return result;
  }

 private:
  support::Result<void> loop() {
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    while (!stopping_) {
      fds.clear();
      names.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({inotify_, POLLIN, 0});
      for (auto& [name, dev] : devices_) {
        fds.push_back({dev.fd, POLLIN, 0});
        names.push_back(name);
      }
      const int n = poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::fail(std::string("waiting for key events failed: ") + std::strerror(errno));
      }
      if (stopping_) break;
      if (fds[1].revents) {
        if (auto r = read_folder_changes(); !r) return r;
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = devices_.find(names[i - 2]);
        if (it == devices_.end()) continue;  // closed by a folder change just now
        if (!read_device(it->second)) {
          release_all(it->second);
          close(it->second.fd);
          devices_.erase(it);
        }
      }
    }
    return support::fail("the key tap was stopped");
  }

  void open_device(const std::string& name) {
    if (devices_.contains(name)) return;
    const std::string path = options_.folder + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Not readable (yet): a permission change shows up as IN_ATTRIB.
    if (fd < 0) return;
    const auto facts = options_.describe(fd);
    if (!facts || !is_user_keyboard(*facts)) {
      close(fd);
      return;
    }
    Device dev;
    dev.fd = fd;
    devices_.emplace(name, std::move(dev));
  }

  void close_device(const std::string& name) {
    auto it = devices_.find(name);
    if (it == devices_.end()) return;
    release_all(it->second);
    close(it->second.fd);
    devices_.erase(it);
  }

  support::Result<void> read_folder_changes() {
    alignas(inotify_event) char buf[4096];
    while (true) {
      const ssize_t n = read(inotify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};
        return support::fail(std::string("watching the input devices failed: ") + std::strerror(errno));
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          return support::fail("the input device folder " + options_.folder + " went away");
        }
        if (!ev->len || !is_event_node(ev->name)) continue;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          close_device(ev->name);
        } else if (ev->mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO)) {
          open_device(ev->name);
        }
      }
    }
  }

  // False when the device is gone (unplugged, or the writer of a stand-in
  // closed it).
  bool read_device(Device& dev) {
    char buf[64 * sizeof(input_event)];
    while (true) {
      const ssize_t n = read(dev.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (n == 0) return false;
      dev.buffered.append(buf, static_cast<size_t>(n));
      size_t off = 0;
      for (; off + sizeof(input_event) <= dev.buffered.size(); off += sizeof(input_event)) {
        input_event ev;
        std::memcpy(&ev, dev.buffered.data() + off, sizeof ev);
        handle(dev, ev);
      }
      dev.buffered.erase(0, off);
    }
  }

  void handle(Device& dev, const input_event& ev) {
    if (ev.type == EV_SYN) {
      if (ev.code == SYN_DROPPED) {
        dev.dropped = true;
      } else if (ev.code == SYN_REPORT && dev.dropped) {
        dev.dropped = false;
        resync(dev);
      }
      return;
    }
    if (dev.dropped || ev.type != EV_KEY || is_button(ev.code)) return;
    // 2 is the kernel's auto-repeat: the key was already reported down.
    if (ev.value != 0 && ev.value != 1) return;
    const bool down = ev.value == 1;
    const uint32_t code = ev.code + kX11Offset;
    if (is_modifier(ev.code)) {
      if (down) {
        dev.held.insert(ev.code);
      } else {
        dev.held.erase(ev.code);
      }
      emit({KeyTapEvent::Kind::FlagsChanged, code, down});
    } else if (down) {
      emit({KeyTapEvent::Kind::KeyDown, code, true});
    }
  }

  // After dropped events, ask the device which keys are down now: a modifier
  // whose release was lost is released (a lost press only costs one gesture).
  void resync(Device& dev) {
    unsigned long keys[(KEY_MAX + 8 * sizeof(unsigned long)) / (8 * sizeof(unsigned long))] = {};
    if (ioctl(dev.fd, EVIOCGKEY(sizeof keys), keys) < 0) return;
    for (auto it = dev.held.begin(); it != dev.held.end();) {
      if (bit(keys, *it)) {
        ++it;
        continue;
      }
      const uint16_t code = *it;
      it = dev.held.erase(it);
      emit({KeyTapEvent::Kind::FlagsChanged, code + kX11Offset, false});
    }
  }

  void release_all(Device& dev) {
    for (uint16_t code : dev.held) emit({KeyTapEvent::Kind::FlagsChanged, code + kX11Offset, false});
    dev.held.clear();
  }

  void emit(const KeyTapEvent& ev) {
    if (on_event_) (*on_event_)(ev);
  }

  EvdevTapOptions options_;
  int inotify_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::map<std::string, Device> devices_;
  const std::function<void(const KeyTapEvent&)>* on_event_ = nullptr;
};

}  // namespace

std::optional<InputDeviceFacts> read_input_device(int fd) {
  constexpr size_t per = 8 * sizeof(unsigned long);
  unsigned long types[(EV_MAX + per) / per] = {};
  if (ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) return std::nullopt;
  InputDeviceFacts f;
  f.key_events = bit(types, EV_KEY);
  unsigned long keys[(KEY_MAX + per) / per] = {};
  if (f.key_events && ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) >= 0) {
    for (unsigned k = 0; k < KEY_CNT; ++k) f.keys[k] = bit(keys, k);
  }
  char text[256] = {};
  if (ioctl(fd, EVIOCGNAME(sizeof text - 1), text) >= 0) f.name = text;
  std::memset(text, 0, sizeof text);
  if (ioctl(fd, EVIOCGPHYS(sizeof text - 1), text) >= 0) f.phys = text;
  input_id id{};
  if (ioctl(fd, EVIOCGID, &id) >= 0) f.bustype = id.bustype;
  return f;
}

bool is_user_keyboard(const InputDeviceFacts& d) {
  if (!d.key_events) return false;
  if (wayland::is_own_paste_keyboard(d.name, d.phys, d.bustype)) return false;
  const bool typing = d.keys[KEY_A] && d.keys[KEY_Z] && d.keys[KEY_SPACE];
  return typing || d.keys[KEY_RIGHTCTRL] || d.keys[KEY_RIGHTALT] || d.keys[KEY_RIGHTMETA];
}

bool evdev_is_keyboard(int fd) {
  const auto facts = read_input_device(fd);
  return facts && is_user_keyboard(*facts);
}

bool keyboards_readable(const std::filesystem::path& folder,
                        const std::function<std::optional<InputDeviceFacts>(int fd)>& describe) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!is_event_node(e.path().filename().c_str())) continue;
    const int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const auto facts = describe(fd);
    close(fd);
    if (facts && is_user_keyboard(*facts)) return true;
  }
  return false;
}

HotkeyKeyCodes evdev_hotkey_key_codes() {
  return {KEY_RIGHTCTRL + kX11Offset, KEY_RIGHTMETA + kX11Offset, KEY_RIGHTALT + kX11Offset,
          KEY_RIGHTCTRL + kX11Offset};
}

support::Result<std::unique_ptr<KeyTap>> install_evdev_key_tap(EvdevTapOptions options) {
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return support::fail(std::string("cannot watch the input devices: ") + std::strerror(errno));
  const uint32_t mask = IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(in, options.folder.c_str(), mask) < 0) {
    const int err = errno;
    close(in);
    return support::fail("cannot watch " + options.folder + ": " + std::strerror(err));
  }
  auto tap = std::make_unique<EvdevKeyTap>(std::move(options), in);
  tap->scan();
  return std::unique_ptr<KeyTap>(std::move(tap));
}

}  // namespace platform
