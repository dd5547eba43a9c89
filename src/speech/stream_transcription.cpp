#include "speech/stream_transcription.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/os_thread.hpp"
#include "shell/events.hpp"
#include "speech/batch.hpp"
#include "speech/segmenter.hpp"
#include "support/runtime.hpp"

namespace speech {

// One segment's transcription, filled in by its blocking-pool job.
struct SegmentSlot {
  std::optional<support::Result<std::string>> result;
};

struct StreamTask::State {
  store::Settings settings;
  support::HttpClient client;
  CloudService service;
  support::Receiver<std::vector<float>> audio;  // the cutting side's

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<SegmentSlot>> segments;  // cut, not yet collected
  bool cutting_done = false;                          // the segment queue is closed
  bool collecting_done = false;
  bool aborted = false;
  bool settled = false;
  std::optional<support::Result<std::string>> collected;
  std::promise<support::Result<std::string>> promise;

  // Under `lock`: hands out the result once, when both sides have ended.
  void settle_if_done() {
    if (settled || !cutting_done || !collecting_done) return;
    settled = true;
    promise.set_value(std::move(*collected));
  }
};

StreamTask::StreamTask(std::shared_ptr<State> state)
    : state_(std::move(state)), result_(state_->promise.get_future().share()) {}

void StreamTask::abort() const {
  {
    std::lock_guard lk(state_->lock);
    if (state_->aborted) return;
    state_->aborted = true;
    if (!state_->settled) {
      state_->settled = true;
      state_->promise.set_value(support::fail(std::string(kStreamStopped)));
    }
  }
  state_->changed.notify_all();
}

namespace {

void start_segment(const std::shared_ptr<StreamTask::State>& st, std::vector<float> samples) {
  auto slot = std::make_shared<SegmentSlot>();
  {
    std::lock_guard lk(st->lock);
    if (st->aborted) return;
    st->segments.push_back(slot);
  }
  (void)support::runtime::spawn_blocking([st, slot, samples = std::move(samples)]() {
    support::Result<std::string> r = support::fail("The transcription task failed");
    try {
      r = transcribe_clip(samples, st->client, st->settings, st->service);
    } catch (const std::exception& e) {
      r = support::fail(std::string("The transcription task failed: ") + e.what());
    } catch (...) {
    }
    {
      std::lock_guard lk(st->lock);
      slot->result = std::move(r);
    }
    st->changed.notify_all();
  });
}

bool is_aborted(StreamTask::State& st) {
  std::lock_guard lk(st.lock);
  return st.aborted;
}

void cutting_side(const std::shared_ptr<StreamTask::State>& st) {
  // The channel cannot be woken from outside: look at the abort flag between
  // short waits.
  constexpr auto kAbortPoll = std::chrono::milliseconds(100);
  Segmenter segmenter;
  bool aborted = false;
  for (;;) {
    auto got = st->audio.recv_until(std::chrono::steady_clock::now() + kAbortPoll);
    if ((aborted = is_aborted(*st))) break;
    if (std::holds_alternative<support::Closed>(got)) break;
    if (auto* chunk = std::get_if<0>(&got)) {
      for (auto& head : segmenter.push(*chunk)) start_segment(st, std::move(head));
    }
  }
  st->audio.close();
  if (!aborted) {
    if (auto last = segmenter.finish()) start_segment(st, std::move(*last));
  }
  {
    std::lock_guard lk(st->lock);
    st->cutting_done = true;
    st->settle_if_done();
  }
  st->changed.notify_all();
}

void collecting_side(const std::shared_ptr<StreamTask::State>& st) {
  std::vector<std::string> texts;
  std::unique_lock lk(st->lock);
  support::Result<std::string> outcome = std::string();
  for (;;) {
    st->changed.wait(lk, [&] {
      return st->aborted || (!st->segments.empty() && st->segments.front()->result) ||
             (st->segments.empty() && st->cutting_done);
    });
    if (st->aborted) return;
    if (st->segments.empty()) {
      outcome = join_transcripts(texts);
      break;
    }
    auto r = std::move(*st->segments.front()->result);
    st->segments.pop_front();
    if (!r) {
      outcome = std::unexpected(r.error());
      break;
    }
    texts.push_back(std::move(*r));
    const std::string running = join_transcripts(texts);
    lk.unlock();
    shell::emit("overlay", "live-text", running);
    lk.lock();
  }
  st->collected = std::move(outcome);
  st->collecting_done = true;
  st->settle_if_done();
}

}  // namespace

StreamTask spawn_stream_task(store::Settings settings, support::HttpClient client,
                             support::Receiver<std::vector<float>> audio, CloudService service) {
  auto st = std::make_shared<StreamTask::State>();
  st->settings = std::move(settings);
  st->client = std::move(client);
  st->service = std::move(service);
  st->audio = std::move(audio);
  StreamTask task(st);
  support::spawn_detached([st] { cutting_side(st); });
  support::spawn_detached([st] { collecting_side(st); });
  return task;
}

}  // namespace speech
