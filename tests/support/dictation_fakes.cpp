/*
 * Test doubles for the dictation path: an audio sink that buffers samples and forwards chunks, a
 * recorder of shell events, a scriptable clipboard that counts reads and paste requests per write,
 * a stream whose outcome a test sets, a clipboard save that answers late, and a window backend
 * that logs geometry and activation. Each object guards its state with a mutex. Those with waiters
 * notify a condition variable after a change, so a test can block until an event, paste or outcome
 * arrives.
 */
#include "support/dictation_fakes.hpp"

#include "shell/events.hpp"
#include "support/time_scale.hpp"

namespace testsupport {

dictation::AudioSink dictation_sink(std::shared_ptr<dictation::SampleBuffer> buffer,
                                    support::Sender<dictation::AudioChunk> chunks) {
  // Each block is appended to the shared buffer and also sent as a copied chunk, so a test can
  // inspect either one.
  return [buffer = std::move(buffer), chunks = std::move(chunks)](std::span<const float> block) {
    buffer->append(block);
    chunks.send(dictation::AudioChunk(block.begin(), block.end()));
  };
}

EventRecorder::EventRecorder() {
  // The sink captures this, so the recorder must stay alive while events may be emitted; the
  // destructor removes it again.
  shell::set_event_sink([this](std::string_view target, std::string_view name, const nlohmann::json& payload) {
    {
      std::lock_guard lk(lock_);
      events_.push_back({std::string(target), std::string(name), payload});
    }
    // The notify comes after the lock is released, so woken waiters do not block on it at once.
    changed_.notify_all();
  });
}

EventRecorder::~EventRecorder() { shell::set_event_sink(nullptr); }

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lk(lock_);
  return events_;
}

std::vector<std::string> EventRecorder::hud() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.name != "hud") continue;
    // Each hud event becomes state, or state:message when the message is non-empty; for example,
    // state "error" with message "no mic" gives "error:no mic". at() throws if either key is
    // missing.
    std::string s = e.payload.at("state").get<std::string>();
    const std::string m = e.payload.at("message").get<std::string>();
    if (!m.empty()) s += ":" + m;
    out.push_back(s);
  }
  return out;
}

std::vector<bool> EventRecorder::hotkey_states() const {
  std::vector<bool> out;
  for (const auto& e : events()) {
    if (e.name == "hotkey-state") out.push_back(e.payload.get<bool>());
  }
  return out;
}

size_t EventRecorder::count(const std::string& name) const {
  size_t n = 0;
  for (const auto& e : events()) n += e.name == name;
  return n;
}

bool EventRecorder::wait_for(const std::function<bool(const EventRecorder&)>& pred,
                             std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (true) {
    if (pred(*this)) return true;
    // At the deadline the predicate is checked once more, so a change that landed during the last
    // wait still counts.
    if (std::chrono::steady_clock::now() >= end) return pred(*this);
    // Also wakes now and then: a condition may hang on more than events.
    std::unique_lock lk(lock_);
    // Each round waits at most 5 ms and never past end.
    changed_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  }
}

void EventRecorder::clear() {
  std::lock_guard lk(lock_);
  events_.clear();
}

platform::ClipboardContents text_contents(const std::string& text) {
  platform::ClipboardContents c;
  c.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, {text.begin(), text.end()}});
  return c;
}

platform::ClipboardContents text_and_image_contents() {
  platform::ClipboardContents c = text_contents("caption");
  // Bytes that begin with the PNG signature, added as a second format beside the text.
  c.formats.push_back({"image/png", "image/png", 8, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3}});
  return c;
}

void LateSave::arrive(platform::ClipboardContents contents) {
  {
    std::lock_guard lk(lock_);
    // Once finish has run, a late arrival is dropped.
    if (ended_) return;
    contents_ = std::move(contents);
  }
  changed_.notify_all();
}

support::Result<platform::ClipboardContents> LateSave::finish(std::chrono::milliseconds wait) {
  std::unique_lock lk(lock_);
  // Waits up to `wait` for contents and returns at once if they are already there; afterwards
  // ended_ blocks further arrivals, and a second finish does not wait.
  if (!ended_) changed_.wait_for(lk, wait, [&] { return contents_.has_value(); });
  ended_ = true;
  if (!contents_) return support::fail("the owner did not answer");
  return *contents_;
}

std::shared_ptr<platform::ClipboardSave> FakeClipboard::save(std::chrono::milliseconds budget) {
  if (late_save) {
    // Handing out the late save counts as a read, the same as read_all.
    ++reads_;
    return late_save;
  }
  return platform::Clipboard::save(budget);
}

support::Result<platform::ClipboardContents> FakeClipboard::read_all() {
  ++reads_;
  if (read_fails) return support::fail("the owner did not answer");
  std::lock_guard lk(lock_);
  return contents_;
}

support::Result<uint64_t> FakeClipboard::write_text(const std::string& text) {
  if (write_fails) return support::fail("the selection could not be taken");
  return write_all(text_contents(text));
}

support::Result<uint64_t> FakeClipboard::write_all(const platform::ClipboardContents& contents) {
  std::lock_guard lk(lock_);
  contents_ = contents;
  // Each non-empty write takes the next id from next_write_, while empty contents get 0, which
  // holds() never matches.
  current_write_ = contents.empty() ? 0 : next_write_++;
  // requests_ is indexed by write id, so it grows to fit the new one; for example, id 3 with size
  // 2 resizes it to 4.
  if (requests_.size() <= current_write_) requests_.resize(current_write_ + 1);
  return current_write_;
}

bool FakeClipboard::holds(uint64_t write) {
  std::lock_guard lk(lock_);
  return write != 0 && current_write_ == write;
}

uint64_t FakeClipboard::data_requests(uint64_t write) {
  std::lock_guard lk(lock_);
  // An unknown id reports 0 requests rather than failing.
  return write < requests_.size() ? requests_[write] : 0;
}

uint64_t FakeClipboard::wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lk(lock_);
  // The current count is returned whether or not it rose past `seen` before the timeout, so
  // callers compare it with `seen` themselves.
  changed_.wait_for(lk, timeout, [&] { return write < requests_.size() && requests_[write] > seen; });
  return write < requests_.size() ? requests_[write] : 0;
}

support::Result<void> FakeClipboard::post_keys() {
  if (keys_fail) return support::fail("XTest is not available");
  std::lock_guard lk(lock_);
  // With app_pastes off, the keys succeed but nothing is pasted or counted.
  if (!app_pastes) return {};
  if (const auto* t = contents_.find("UTF8_STRING")) pasted_.emplace_back(t->data.begin(), t->data.end());
  // A paste counts as a data request only for the fake's current write; after user_copies that is
  // 0 and nothing is counted.
  if (current_write_ != 0) ++requests_[current_write_];
  changed_.notify_all();
  return {};
}

void FakeClipboard::user_copies(platform::ClipboardContents contents) {
  std::lock_guard lk(lock_);
  contents_ = std::move(contents);
  // Id 0 marks the contents as owned by no write, so holds() turns false for every earlier id.
  current_write_ = 0;
}

platform::ClipboardContents FakeClipboard::contents() const {
  std::lock_guard lk(lock_);
  return contents_;
}

std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard lk(lock_);
  if (const auto* t = contents_.find("UTF8_STRING")) return std::string(t->data.begin(), t->data.end());
  return std::nullopt;
}

std::vector<std::string> FakeClipboard::pasted() const {
  std::lock_guard lk(lock_);
  return pasted_;
}

dictation::StreamOutcome ScriptedStream::wait_until(support::Instant deadline) {
  std::unique_lock lk(lock_);
  deadline_ = deadline;
  // With never_ends set, the call only records the deadline and returns TimedOut at once.
  if (never_ends) return {dictation::StreamOutcome::Kind::TimedOut, {}, {}};
  // Otherwise it blocks until finish or abort sets an outcome; the deadline is recorded but not
  // enforced.
  cv_.wait(lk, [&] { return outcome_.has_value(); });
  return *outcome_;
}

void ScriptedStream::abort() {
  aborted_ = true;
  finish({dictation::StreamOutcome::Kind::Error, {}, support::Error("The live transcription was stopped")});
}

void ScriptedStream::finish(dictation::StreamOutcome outcome) {
  {
    std::lock_guard lk(lock_);
    // The first outcome wins, and later finish or abort calls do not replace it.
    if (!outcome_) outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::optional<support::Instant> ScriptedStream::deadline() const {
  std::lock_guard lk(lock_);
  return deadline_;
}

std::vector<shell::Rect> FakeWindowBackend::geometries() const {
  std::lock_guard lk(lock_);
  return geometries_;
}

std::vector<bool> FakeWindowBackend::active_changes() const {
  std::lock_guard lk(lock_);
  return active_;
}

// The window name is ignored, and every geometry is logged in call order.
void FakeWindowBackend::set_geometry(std::string_view, shell::Rect r) {
  std::lock_guard lk(lock_);
  geometries_.push_back(r);
}

void FakeWindowBackend::set_overlay_active(bool active) {
  std::lock_guard lk(lock_);
  active_.push_back(active);
}

}  // namespace testsupport
