/*
 * Runs the key tap on its own thread, installing it again after a failed install or a finished
 * run, with a pause between attempts that stop() cuts short. The owner and the thread share one
 * Shared block under its mutex: stop() sets the flag, stops the running tap and wakes the pause,
 * while listening() reads whether a tap runs.
 */
#include "dictation/hotkey_listener.hpp"

#include <condition_variable>
#include <mutex>

#include "dictation/gestures.hpp"
#include "support/log.hpp"

namespace dictation {

struct HotkeyListener::Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool listening = false;
  // Set only while run() is in progress, and cleared before the tap is destroyed, so stop() never
  // reaches a dead tap.
  platform::KeyTap* tap = nullptr;  // the running tap, for stop()
};

namespace {

void listener_thread(std::shared_ptr<HotkeyListener::Shared> shared, HotkeySender events,
                     HotkeyListenerOptions options) {
  // Kept outside the loop, so the held or hands-free state survives a reinstall.
  GestureState state(std::move(events));
  std::string last_failure;
  auto pause = [&] {
    std::unique_lock lk(shared->lock);
    // Returns as soon as stopping is set; false tells the loop to end.
    shared->wake.wait_for(lk, options.retry_delay, [&] { return shared->stopping; });
    return !shared->stopping;
  };
  auto note_failure = [&](const std::string& text) {
    // Repeating the same line every retry would flood the log.
    if (text != last_failure) support::log("hotkey", text);
    last_failure = text;
  };
  while (true) {
    {
      std::lock_guard lk(shared->lock);
      if (shared->stopping) return;
    }
    auto tap = options.install();
    if (!tap) {
      note_failure("Could not install keyboard listener: " + tap.error().chain() + "; retrying");
      if (!pause()) return;
      continue;
    }
    {
      std::lock_guard lk(shared->lock);
      // Checked again because stop() may have come while install ran; that tap is then never run.
      if (shared->stopping) return;
      shared->tap = tap->get();
      shared->listening = true;
    }
    if (!last_failure.empty()) support::log("hotkey", "keyboard listener installed");
    last_failure.clear();
    auto ended = (*tap)->run([&](const platform::KeyTapEvent& ev) {
      on_hotkey_tap(state, ev, (*tap)->hotkey_key_codes());
    });
    {
      std::lock_guard lk(shared->lock);
      shared->tap = nullptr;
      shared->listening = false;
      if (shared->stopping) return;
    }
    // A run that ends without an error is logged as well, as "no reason given".
    note_failure("keyboard listener stopped: " + (ended ? std::string("no reason given") : ended.error().chain()) +
                 "; reinstalling");
    if (!pause()) return;
  }
}

}  // namespace

HotkeyListener::HotkeyListener(HotkeySender events, HotkeyListenerOptions options)
    : shared_(std::make_shared<Shared>()) {
  thread_ = support::OsThread::spawn([shared = shared_, events = std::move(events), options = std::move(options)]() mutable {
    listener_thread(shared, std::move(events), std::move(options));
  });
}

HotkeyListener::~HotkeyListener() {
  stop();
  thread_.join();
}

void HotkeyListener::stop() {
  std::lock_guard lk(shared_->lock);
  shared_->stopping = true;
  if (shared_->tap) shared_->tap->stop();
  shared_->wake.notify_all();
}

bool HotkeyListener::listening() const {
  std::lock_guard lk(shared_->lock);
  return shared_->listening;
}

// No owner holds this Shared, so nothing calls stop() and the thread runs for the rest of the
// process.
void run_hotkey_listener(HotkeySender events) {
  auto shared = std::make_shared<HotkeyListener::Shared>();
  support::spawn_detached([shared, events = std::move(events)]() mutable {
    listener_thread(shared, std::move(events), HotkeyListenerOptions{});
  });
}

}  // namespace dictation
