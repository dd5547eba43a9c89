#pragma once
// The hotkey listener thread: installs the key tap, feeds its events through
// the gesture rules and sends the resulting HotkeyEvents to the controller.
// A tap that cannot be installed, or that stops working, is installed again
// after a pause, with one diagnostic line per distinct failure.
#include <chrono>
#include <functional>
#include <memory>

#include "dictation/hotkey_event.hpp"
#include "support/os_thread.hpp"
#include "platform/key_tap.hpp"

namespace dictation {

struct HotkeyListenerOptions {
  std::function<support::Result<std::unique_ptr<platform::KeyTap>>()> install = platform::install_key_tap;
  std::chrono::milliseconds retry_delay{2000};
};

class HotkeyListener {
 public:
  HotkeyListener(HotkeySender events, HotkeyListenerOptions options = {});
  ~HotkeyListener();  // stops and joins
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  void stop();
  // True once a tap is installed and running (for tests and diagnostics).
  bool listening() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  support::OsThread thread_;
};

// The setup step's entry: starts the listener thread for the rest of the
// process (detached) with the sending end of the hotkey channel.
void run_hotkey_listener(HotkeySender events);

}  // namespace dictation
