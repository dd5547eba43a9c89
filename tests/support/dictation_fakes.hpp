#pragma once
// Fakes for the dictation engine's tests: an event recorder in place of the
// shell, a settable clock, a clipboard in memory with a scripted "focused
// application", a scripted live transcription, and a window backend.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/channel.hpp"
#include "support/clock.hpp"
#include "dictation/capture.hpp"
#include "dictation/speech_link.hpp"
#include "platform/clipboard.hpp"
#include "shell/windows.hpp"

namespace testsupport {

struct RecordedEvent {
  std::string target;
  std::string name;
  nlohmann::json payload;
};

// Installs itself as the shell's event sink for its lifetime.
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  std::vector<RecordedEvent> events() const;
  // The HUD states in order, as "state" or "state:message".
  std::vector<std::string> hud() const;
  std::vector<bool> hotkey_states() const;
  size_t count(const std::string& name) const;
  // Waits until `pred` holds over the events so far.
  bool wait_for(const std::function<bool(const EventRecorder&)>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const;
  void clear();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// A sink like the recording's: appends to `buffer`, then sends an owned copy
// of the block on `chunks`; a closed queue drops the copy.
dictation::AudioSink dictation_sink(std::shared_ptr<dictation::SampleBuffer> buffer,
                                    support::Sender<dictation::AudioChunk> chunks);

class ManualClock : public support::Clock {
 public:
  support::Instant now() const override {
    ++reads_;
    return support::Instant(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // How often the time was taken: a test waits for the code to have taken
  // it before it moves the clock on.
  uint64_t reads() const { return reads_.load(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
  mutable std::atomic<uint64_t> reads_{0};
};

// A save whose owner answers when the test says.
class LateSave : public platform::ClipboardSave {
 public:
  // The owner's answers arrive.
  void arrive(platform::ClipboardContents contents);
  support::Result<platform::ClipboardContents> finish(std::chrono::milliseconds wait) override;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<platform::ClipboardContents> contents_;
  bool ended_ = false;
};

// The clipboard as a value with an owner. A "focused application" asks for
// the text when the paste keys come (unless told not to).
class FakeClipboard : public platform::Clipboard {
 public:
  support::Result<platform::ClipboardContents> read_all() override;
  std::shared_ptr<platform::ClipboardSave> save(std::chrono::milliseconds budget) override;
  support::Result<uint64_t> write_text(const std::string& text) override;
  support::Result<uint64_t> write_all(const platform::ClipboardContents& contents) override;
  bool holds(uint64_t write) override;
  uint64_t data_requests(uint64_t write) override;
  uint64_t wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) override;

  // The paste keys: the focused application (if any) asks for the data.
  support::Result<void> post_keys();

  // Another application takes the clipboard.
  void user_copies(platform::ClipboardContents contents);
  platform::ClipboardContents contents() const;
  std::optional<std::string> text() const;  // UTF8_STRING, if held
  std::vector<std::string> pasted() const;  // what the focused app received
  int reads() const { return reads_.load(); }

  bool app_pastes = true;        // the focused app asks for the text on Ctrl+V
  bool keys_fail = false;        // the keys cannot be posted
  bool write_fails = false;      // the clipboard refuses the text
  bool read_fails = false;
  std::shared_ptr<LateSave> late_save;  // when set, every save is this one (a slow owner)

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  platform::ClipboardContents contents_;
  uint64_t current_write_ = 0;  // 0: not ours
  uint64_t next_write_ = 1;
  std::vector<uint64_t> requests_;  // by write
  std::vector<std::string> pasted_;
  std::atomic<int> reads_{0};
};

platform::ClipboardContents text_contents(const std::string& text);
// Text plus a PNG image, as a browser's "copy image" leaves it.
platform::ClipboardContents text_and_image_contents();

// A live transcription whose end the test decides.
class ScriptedStream : public dictation::StreamTaskHandle {
 public:
  dictation::StreamOutcome wait_until(support::Instant deadline) override;
  void abort() override;
  void finish(dictation::StreamOutcome outcome);
  bool aborted() const { return aborted_.load(); }
  // The deadline the last wait was given.
  std::optional<support::Instant> deadline() const;
  // When set, wait_until answers at once with TimedOut (as if the deadline passed).
  bool never_ends = false;

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::optional<dictation::StreamOutcome> outcome_;
  std::optional<support::Instant> deadline_;
  std::atomic<bool> aborted_{false};
};

// Window requests recorded; the monitor under the pointer is set by the test.
class FakeWindowBackend : public shell::WindowBackend {
 public:
  bool has_overlay = true;
  std::optional<shell::Rect> monitor;
  std::vector<shell::Rect> geometries() const;
  std::vector<bool> active_changes() const;

  bool exists(std::string_view label) override { return has_overlay && label == "overlay"; }
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void set_geometry(std::string_view label, shell::Rect r) override;
  void set_ignore_cursor(std::string_view, bool) override {}
  void set_overlay_active(bool active) override;
  std::optional<shell::Rect> monitor_under_pointer() override { return monitor; }

 private:
  mutable std::mutex lock_;
  std::vector<shell::Rect> geometries_;
  std::vector<bool> active_;
};

}  // namespace testsupport
