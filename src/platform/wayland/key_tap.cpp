// The key tap in a Wayland session. No Wayland protocol lets a client see
// keys meant for another, so the hotkey comes, in this order, from the
// keyboard devices (when the user may read them), the desktop's shortcut
// portal, or key bindings of the compositor that run `quillora-hotkey`.
#include "platform/wayland/key_tap.hpp"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/hotkey_order.hpp"
#include "platform/permissions.hpp"
#include "platform/session.hpp"
#include "platform/wayland/evdev_key_tap.hpp"
#include "platform/wayland/portal_key_tap.hpp"
#include "support/log.hpp"

namespace platform {
namespace {

// Set while the shortcut portal the session offers failed to serve the
// hotkey and the commands stand in for it; cleared when a portal changes.
std::atomic<bool> portal_shortcuts_failed{false};

// Every choice listens to the same key here: the compositor's binding says
// which key it is.
constexpr uint32_t kCommandKey = KEY_RIGHTCTRL + 8;

// A command and the instant its process started.
struct StampedCommand {
  HotkeyCommand command;
  int64_t stamp_ns;
};

// Where `quillora-hotkey` deliveries wait for the command tap.
struct Inbox {
  std::mutex lock;
  std::deque<StampedCommand> queue;
  int wake = -1;  // the running tap's eventfd; -1 while none listens
  bool dropped_logged = false;
};

Inbox& inbox() {
  static Inbox box;
  return box;
}

class CommandKeyTap final : public KeyTap {
 public:
  CommandKeyTap() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto& box = inbox();
    std::lock_guard lk(box.lock);
    box.queue.clear();
    box.wake = wake_;
  }
  ~CommandKeyTap() override {
    auto& box = inbox();
    {
      std::lock_guard lk(box.lock);
      if (box.wake == wake_) box.wake = -1;
    }
    if (wake_ >= 0) close(wake_);
  }

  bool ok() const { return wake_ >= 0; }

  HotkeyKeyCodes hotkey_key_codes() const override { return {kCommandKey, kCommandKey, kCommandKey, kCommandKey}; }

  void stop() override {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  support::Result<void> run(const std::function<void(const KeyTapEvent&)>& on_event) override {
    auto& box = inbox();
    while (!stopping_) {
      pollfd fd{wake_, POLLIN, 0};
      if (poll(&fd, 1, -1) < 0 && errno != EINTR) {
        return support::fail(std::string("waiting for hotkey commands failed: ") + std::strerror(errno));
      }
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
      std::deque<StampedCommand> got;
      {
        std::lock_guard lk(box.lock);
        got.swap(box.queue);
      }
      // Those that came together are taken in the order of their keys.
      std::stable_sort(got.begin(), got.end(),
                       [](const StampedCommand& a, const StampedCommand& b) { return a.stamp_ns < b.stamp_ns; });
      for (const auto [command, stamp_ns] : got) {
        // A press or release older than one taken: the key has moved on.
        if (!order_.take(command, stamp_ns)) continue;
        if (command == HotkeyCommand::Toggle) {
          // Every toggle counts: it has no release to pair with.
          on_event({KeyTapEvent::Kind::Toggle, kCommandKey, true});
          continue;
        }
        // Bindings may fire twice (a press from two bindings, a release
        // after a lost press): only changes count.
        const bool down = command == HotkeyCommand::Press;
        if (down == down_) continue;
        down_ = down;
        on_event({KeyTapEvent::Kind::FlagsChanged, kCommandKey, down});
      }
    }
    if (down_) on_event({KeyTapEvent::Kind::FlagsChanged, kCommandKey, false});
    down_ = false;
    return support::fail("the key tap was stopped");
  }

 private:
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  bool down_ = false;
  HotkeyCommandOrder order_;
};

}  // namespace

HotkeyRouteInfo hotkey_route_for(const SessionInfo& s) {
  HotkeyRouteInfo info;
  if (!s.wayland()) return info;
  if (s.input_devices_readable) {
    info.route = HotkeyRoute::Devices;
    return info;
  }
  if (s.portal_global_shortcuts) {
    info.route = HotkeyRoute::Portal;
    for (size_t i = 0; i < info.chords.size(); ++i) info.chords[i] = portal_chord(i);
    return info;
  }
  info.route = HotkeyRoute::Command;
  // The desktop's shortcuts fire on press only: no hold, no double tap.
  info.press_only = press_only_shortcuts(s);
  return info;
}

const char* route_name(HotkeyRoute route) {
  switch (route) {
    case HotkeyRoute::X11: return "x11";
    case HotkeyRoute::Devices: return "devices";
    case HotkeyRoute::Portal: return "portal";
    case HotkeyRoute::Command: return "command";
  }
  return "x11";
}

HotkeyRouteInfo hotkey_route() { return hotkey_route_for(session_in_use()); }

SessionInfo session_in_use() {
  SessionInfo s = session();
  if (portal_shortcuts_failed.load()) s.portal_global_shortcuts = 0;
  return s;
}

support::Result<std::unique_ptr<KeyTap>> install_command_key_tap() {
  auto tap = std::make_unique<CommandKeyTap>();
  if (!tap->ok()) return support::fail(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  return std::unique_ptr<KeyTap>(std::move(tap));
}

namespace {

// The tap of the route the session offers now. A portal that starts,
// restarts or ends while the app runs moves the hotkey to the route that
// then serves it, without a pause and without the listener's retry.
class FollowingKeyTap final : public KeyTap {
 public:
  FollowingKeyTap() : watch_(watch_session([this] { session_changed(); })) {}
  ~FollowingKeyTap() override { unwatch_session(watch_); }

  HotkeyKeyCodes hotkey_key_codes() const override {
    std::lock_guard lk(lock_);
    return codes_;
  }

  void stop() override {
    std::lock_guard lk(lock_);
    stopping_ = true;
    if (inner_) inner_->stop();
  }

  support::Result<void> run(const std::function<void(const KeyTapEvent&)>& on_event) override {
    while (true) {
      uint64_t generation;
      {
        std::lock_guard lk(lock_);
        if (stopping_) return support::fail("the key tap was stopped");
        switch_ = false;
        generation = generation_;
      }
      const HotkeyRoute route = hotkey_route().route;
      if (route != logged_) support::log("hotkey", std::string("route: ") + route_name(route));
      logged_ = route;
      auto tap = install(route);
      if (!tap) return std::unexpected(tap.error());
      {
        std::lock_guard lk(lock_);
        if (stopping_) return support::fail("the key tap was stopped");
        inner_ = tap->get();
        codes_ = inner_->hotkey_key_codes();
        running_ = route;
        // A change that came while the tap was made: make it again.
        if (generation_ != generation) switch_ = true;
        if (switch_) inner_->stop();
      }
      auto ended = (*tap)->run(on_event);
      {
        std::lock_guard lk(lock_);
        inner_ = nullptr;
        if (stopping_) return ended;
        if (switch_) continue;
        if (route == HotkeyRoute::Portal && generation_ == generation) {
          // The portal ended our session on its own: the commands stand in
          // until a portal comes (back).
          support::log("hotkey", "the shortcut portal stopped serving the hotkey (" +
                                     (ended ? std::string("no reason") : ended.error().chain()) +
                                     "); the hotkey comes from \"quillora-hotkey\" commands");
          portal_shortcuts_failed.store(true);
          continue;
        }
        if (route == HotkeyRoute::Portal) continue;  // the portal changed meanwhile: ask it again
      }
      return ended;
    }
  }

 private:
  support::Result<std::unique_ptr<KeyTap>> install(HotkeyRoute route) {
    switch (route) {
      case HotkeyRoute::Devices: return install_evdev_key_tap();
      case HotkeyRoute::Portal: {
        auto tap = install_portal_key_tap();
        portal_shortcuts_failed.store(!tap);
        if (tap) return tap;
        // A portal that lists shortcuts but cannot serve them (a back end
        // made for another desktop): the compositor's bindings still reach us.
        support::log("hotkey", "the shortcut portal failed (" + tap.error().chain() +
                                   "); the hotkey comes from \"quillora-hotkey\" commands");
        return install_command_key_tap();
      }
      default: return install_command_key_tap();
    }
  }

  void session_changed() {
    // A new or restarted portal deserves a try, whatever the last one did.
    portal_shortcuts_failed.store(false);
    std::lock_guard lk(lock_);
    ++generation_;
    if (!inner_) return;
    const HotkeyRoute now = hotkey_route().route;
    // A portal tap's session lived in the portal process that just changed.
    if (now != running_ || running_ == HotkeyRoute::Portal) {
      switch_ = true;
      inner_->stop();
    }
  }

  mutable std::mutex lock_;
  KeyTap* inner_ = nullptr;
  HotkeyKeyCodes codes_{};
  HotkeyRoute running_ = HotkeyRoute::Command;
  HotkeyRoute logged_ = HotkeyRoute::X11;
  uint64_t generation_ = 0;
  bool switch_ = false;
  bool stopping_ = false;
  int watch_;
};

}  // namespace

support::Result<std::unique_ptr<KeyTap>> install_wayland_key_tap() {
  return std::unique_ptr<KeyTap>(std::make_unique<FollowingKeyTap>());
}

void deliver_hotkey_command(HotkeyCommand command) { deliver_hotkey_command(command, hotkey_stamp_now()); }

void deliver_hotkey_command(HotkeyCommand command, int64_t stamp_ns) {
  // A binding of the compositor reached us: the hotkey's card can say so.
  note_hotkey_command();
  auto& box = inbox();
  std::lock_guard lk(box.lock);
  if (box.wake < 0) {
    if (!box.dropped_logged) {
      support::log("hotkey", "a hotkey command came while the hotkey is taken from elsewhere; ignored");
    }
    box.dropped_logged = true;
    return;
  }
  box.queue.push_back({command, stamp_ns});
  const uint64_t one = 1;
  [[maybe_unused]] auto n = write(box.wake, &one, sizeof one);
}

}  // namespace platform
