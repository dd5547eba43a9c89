#include "speech/stream_transcription.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/os_thread.hpp"
#include "shell/events.hpp"
#include "speech/batch.hpp"
#include "speech/engine_rules.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/segmenter.hpp"
#include "support/runtime.hpp"

namespace speech {

namespace {

// The language is detected ahead of the first pass once the first segment
// holds this much audio and speech (about 2 s, 0.9 s of it voiced), so a
// short dictation finds it known when the key comes up. Only while no
// language was ever detected: otherwise the first pass runs in the last one
// and reads its own from its encoding, where a detection still on the
// engine at the release would hold that pass up.
constexpr size_t kDetectSamples = 32000;
constexpr size_t kDetectVoicedFrames = 30;

}  // namespace

// One segment's transcription, filled in by its blocking-pool job.
struct SegmentSlot {
  size_t start = 0;
  size_t end = 0;
  bool started = false;  // a pass of it began on the device
  std::optional<support::Result<std::string>> result;
};

struct StreamTask::State {
  std::shared_ptr<LocalEngine> engine;
  store::Settings settings;
  support::HttpClient client;
  CloudService service;
  support::Receiver<std::vector<float>> audio;  // the cutting side's
  // Set when the language is detected on the device for this recording.
  std::shared_ptr<LanguageMemo> language;

  std::mutex lock;
  bool given_up = false;
  bool detecting = false;  // a language detection is on its way to the engine or on it
  std::condition_variable changed;
  std::deque<std::shared_ptr<SegmentSlot>> segments;  // cut, not yet collected
  std::vector<std::shared_ptr<SegmentSlot>> all;      // every segment cut, in order
  size_t cut_until = 0;                               // samples the cutting side has looked at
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

  // The run of a language detection: it stops when the stream is given up.
  RunOptions detection_run(const std::shared_ptr<State>& self) const {
    RunOptions run;
    run.language = language;
    std::weak_ptr<State> weak = self;
    run.should_stop = [weak] {
      auto st = weak.lock();
      if (!st) return true;
      std::lock_guard lk(st->lock);
      return st->given_up;
    };
    return run;
  }

  // The run of one segment: given up before its pass begins, it never
  // begins; once begun on the device it runs to its end, since its text is
  // then nearer than the batch's would be.
  RunOptions segment_run(const std::shared_ptr<State>& self, const std::shared_ptr<SegmentSlot>& slot) const {
    RunOptions run;
    run.language = language;
    std::weak_ptr<State> weak = self;
    run.should_stop = [weak, slot] {
      auto st = weak.lock();
      if (!st) return true;
      std::lock_guard lk(st->lock);
      return st->given_up && !slot->started;
    };
    run.may_start = [weak, slot] {
      auto st = weak.lock();
      if (!st) return false;
      std::lock_guard lk(st->lock);
      if (!st->given_up) slot->started = true;
      return slot->started;
    };
    return run;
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

StreamLeftover StreamTask::give_up() const {
  StreamLeftover left;
  std::unique_lock lk(state_->lock);
  state_->given_up = true;
  // No pass begins from here on; one already running is waited for, and so
  // is a language detection on the engine, which cannot be cut short: the
  // caller's batch would wait for the engine as long, then detect again.
  state_->changed.wait(lk, [&] {
    return !state_->detecting && std::all_of(state_->all.begin(), state_->all.end(),
                                             [](const auto& slot) { return !slot->started || slot->result; });
  });
  for (const auto& slot : state_->all) {
    StreamPiece piece{slot->start, slot->end, std::nullopt};
    if (slot->result && slot->result->has_value()) piece.text = **slot->result;
    left.pieces.push_back(std::move(piece));
  }
  left.cut_until = state_->cut_until;
  if (state_->language) left.language = state_->language->code();
  return left;
}

namespace {

void start_segment(const std::shared_ptr<StreamTask::State>& st, Cut cut) {
  auto slot = std::make_shared<SegmentSlot>();
  slot->start = cut.start;
  slot->end = cut.end();
  {
    std::lock_guard lk(st->lock);
    if (st->aborted) return;
    st->segments.push_back(slot);
    st->all.push_back(slot);
  }
  (void)support::runtime::spawn_blocking([st, slot, samples = std::move(cut.samples)]() {
    support::Result<std::string> r = support::fail("The transcription task failed");
    try {
      r = transcribe_clip(*st->engine, samples, st->client, st->settings, st->service, st->segment_run(st, slot));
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

// Detects the recording's language on the speech so far; a failure only
// leaves it to the first pass.
void start_detection(const std::shared_ptr<StreamTask::State>& st, std::span<const float> speech) {
  (void)support::runtime::spawn_blocking([st, samples = std::vector<float>(speech.begin(), speech.end())]() {
    {
      std::lock_guard lk(st->lock);
      if (st->given_up) return;
      st->detecting = true;
    }
    try {
      const auto run = st->detection_run(st);
      const std::string id = resolve_local_model(st->engine->params().models, st->settings.local_model);
      (void)st->engine->detect_language(id, samples, *st->language, run.should_stop);
    } catch (...) {
    }
    {
      std::lock_guard lk(st->lock);
      st->detecting = false;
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
  bool cut_any = false;
  // Ahead of the first pass only while no language was ever found.
  bool detect_ahead = st->language && !st->engine->last_language();
  size_t fed = 0;
  for (;;) {
    auto got = st->audio.recv_until(std::chrono::steady_clock::now() + kAbortPoll);
    if ((aborted = is_aborted(*st))) break;
    if (std::holds_alternative<support::Closed>(got)) break;
    if (auto* chunk = std::get_if<0>(&got)) {
      fed += chunk->size();
      for (auto& head : segmenter.push(*chunk)) {
        cut_any = true;
        start_segment(st, std::move(head));
      }
      {
        std::lock_guard lk(st->lock);
        st->cut_until = fed;
      }
      if (detect_ahead && !cut_any && segmenter.segment().size() >= kDetectSamples &&
          segmenter.voiced_frames() >= kDetectVoicedFrames) {
        detect_ahead = false;
        start_detection(st, segmenter.segment());
      }
    }
  }
  st->audio.close();
  if (!aborted) {
    if (auto last = segmenter.finish()) start_segment(st, std::move(*last));
  }
  {
    std::lock_guard lk(st->lock);
    st->cut_until = fed;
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
    auto r = *st->segments.front()->result;  // the slot keeps its text for give_up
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

StreamTask spawn_stream_task(std::shared_ptr<LocalEngine> engine, store::Settings settings,
                             support::HttpClient client, support::Receiver<std::vector<float>> audio,
                             CloudService service) {
  auto st = std::make_shared<StreamTask::State>();
  st->engine = std::move(engine);
  st->settings = std::move(settings);
  st->client = std::move(client);
  st->service = std::move(service);
  st->audio = std::move(audio);
  if (effective_provider(st->settings, st->service) == store::SttProvider::Local &&
      engine_language_code(st->settings.stt_language) == "auto")
    st->language = std::make_shared<LanguageMemo>();
  StreamTask task(st);
  support::spawn_detached([st] { cutting_side(st); });
  support::spawn_detached([st] { collecting_side(st); });
  return task;
}

}  // namespace speech
