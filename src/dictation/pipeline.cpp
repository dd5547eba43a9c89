/*
 * Turns a stopped recording into pasted text and a history record on a blocking worker.
 * run_dictation drops recordings that are too short, then transcript waits for the live stream
 * until a deadline that grows with the audio length. It falls back to the batch for the whole
 * recording, or after a time-out only for the audio the stream left without text. The text then
 * passes through the dictionary, is pasted and stored, and the HUD gets a state at each step.
 * dictation_task wraps all of it so the busy flag is always cleared and exceptions end on the HUD.
 */
#include "dictation/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "store/app_state.hpp"
#include "dictation/overlay.hpp"
#include "dictation/text_rules.hpp"
#include "shell/events.hpp"
#include "speech/batch.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace dictation {
namespace {

// Whole seconds and leftover nanoseconds are converted apart and added, so 2.3456 s gives 2000 +
// 345 = 2345 ms; a clock that went backwards gives 0.
uint32_t elapsed_ms(support::Instant from, support::Instant to) {
  if (to <= from) return 0;
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint32_t>(static_cast<uint64_t>(secs.count()) * 1000u) +
         static_cast<uint32_t>(nanos.count() / 1000000);
}

// True when any sample's magnitude exceeds kQuietLevel; an empty recording counts as quiet.
bool loud_somewhere(const std::vector<float>& samples) {
  return std::any_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > kQuietLevel; });
}

// After a time-out: the finished segments keep their text, and only the
// audio without one goes to the batch (neighbouring pieces together).
support::Result<std::string> finish_leftover(const std::vector<float>& samples, const StreamLeftover& left,
                                             store::Settings settings, const PipelineDeps& deps) {
  const size_t n = samples.size();
  if (left.language) settings.stt_language = *left.language;
  std::vector<std::string> texts;
  std::optional<std::pair<size_t, size_t>> missing;
  // Sends the pending gap to the batch as one call and appends its text; an empty range is
  // dropped, and a batch error ends the whole leftover transcription.
  auto flush = [&]() -> support::Result<void> {
    if (!missing) return {};
    const auto [from, to] = *missing;
    missing.reset();
    if (from >= to) return {};
    auto text = deps.speech.transcribe_batch(deps.state->http_client, settings,
                                             std::span<const float>(samples).subspan(from, to - from));
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
    return {};
  };
  // Clamps to the sample count and widens the pending gap while keeping its start, so neighbouring
  // pieces merge: textless [0,100) then [100,250) become one batch over [0,250).
  auto add_missing = [&](size_t from, size_t to) {
    from = std::min(from, n);
    to = std::min(to, n);
    missing = {missing ? missing->first : from, to};
  };
  for (const auto& piece : left.pieces) {
    if (!piece.text) {
      add_missing(piece.start, piece.end);
      continue;
    }
    // The gap before a finished piece is transcribed first, so the texts stay in recording order.
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    texts.push_back(*piece.text);
  }
  // Audio past cut_until was never looked at by the stream and joins the last gap.
  if (left.cut_until < n) add_missing(left.cut_until, n);
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  return speech::join_transcripts(texts);
}

// The text of the recording: the stream's, or the batch's when the stream
// cannot be used.
support::Result<std::string> transcript(StoppedRecording& rec, const store::Settings& settings,
                                        const PipelineDeps& deps, support::Instant t0) {
  // For example 640000 samples (40 s) give 8 + 2 = 10 s after t0.
  const auto deadline = t0 + stream_wait(rec.samples.size());
  StreamOutcome outcome;
  if (rec.stream_task) {
    outcome = rec.stream_task->wait_until(deadline);
  } else {
    outcome.kind = StreamOutcome::Kind::Failed;
  }
  std::optional<StreamLeftover> leftover;
  // The leftover is taken only on a time-out, and before the handle is dropped.
  if (outcome.kind == StreamOutcome::Kind::TimedOut && rec.stream_task) leftover = rec.stream_task->give_up();
  rec.stream_task.reset();  // on a time-out the task runs on by itself
  switch (outcome.kind) {
    case StreamOutcome::Kind::Text:
      // Empty stream text is trusted only for a quiet recording (giving the empty text that
      // run_dictation reports as not caught); otherwise the batch tries again.
      if (!support::trim_white_space(outcome.text).empty()) return outcome.text;
      if (!loud_somewhere(rec.samples)) return std::string();  // a quiet recording
      break;                                                    // the batch, without a word
    case StreamOutcome::Kind::Error:
      support::log("stream", "falling back to batch transcription: " + outcome.error.chain());
      break;
    case StreamOutcome::Kind::Failed:
      break;
    case StreamOutcome::Kind::TimedOut:
      support::log("stream", "timed out; falling back to batch transcription");
      // Without a batch function this falls through to the failure below.
      if (leftover && deps.speech.transcribe_batch) return finish_leftover(rec.samples, *leftover, settings, deps);
      break;
  }
  if (!deps.speech.transcribe_batch) return support::fail("Speech recognition is not available");
  return deps.speech.transcribe_batch(deps.state->http_client, settings, rec.samples);
}

// Appends under history_lock; a failed write is only logged, and history-changed is emitted either
// way.
void store_record(const PipelineDeps& deps, store::Dictation record) {
  {
    std::lock_guard lk(deps.state->history_lock);
    if (auto written = store::append_dictation(deps.state->history, std::move(record)); !written) {
      support::log("history", written.error().chain());
    }
  }
  emit_to_main("history-changed");
}

}  // namespace

// 320000 samples are 20 s at 16 kHz, so each 20 s adds one second.
std::chrono::seconds stream_wait(size_t samples) { return std::chrono::seconds(8 + samples / 320000); }

uint64_t epoch_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch yields 0 rather than wrapping.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void emit_to_main(std::string_view name) { shell::emit("main", name, nullptr); }

PipelineDeps system_pipeline_deps(std::shared_ptr<speech::LocalEngine> engine) {
  PipelineDeps d;
  d.state = store::app_state();
  d.speech = speech_link(std::move(engine));
  d.paste = [](const std::string& text) { return paste_text_task(text); };
  d.epoch_ms = epoch_ms_now;
  return d;
}

namespace {

void run_dictation(StoppedRecording& rec, const PipelineDeps& deps) {
  const size_t n = rec.samples.size();
  // An early end's error takes the place of a quiet end.
  auto end_quietly = [&](std::string_view state) {
    if (rec.ended_by) {
      emit_hud("error", *rec.ended_by);
    } else {
      emit_hud(state);
    }
  };
  // Too short to dictate: the live stream is aborted and nothing is transcribed, pasted or stored.
  if (n < kMinDictationSamples) {
    if (rec.stream_task) rec.stream_task->abort();
    end_quietly("hidden");
    return;
  }
  emit_hud("thinking");
  const store::Settings settings = deps.state->settings_copy();
  const support::Instant t0 = deps.clock->now();

  auto fail = [&](const support::Error& e) {
    support::log("controller", "dictation failed: " + e.chain());
    emit_hud("error", e.text());
  };

  // Settings are copied once, so the transcription, the dictionary and the record all use the same
  // values.
  auto text = transcript(rec, settings, deps, t0);
  if (!text) return fail(text.error());
  const auto fixed = apply_dictionary(settings, support::trim_white_space(*text));
  if (fixed.text.empty()) {
    // The early-end error, when there is one, replaces the generic message.
    emit_hud("error", rec.ended_by.value_or("Didn't catch that"));
    return;
  }

  store::Dictation record;
  record.latency_ms = elapsed_ms(t0, deps.clock->now());
  support::log("controller", "text ready " + std::to_string(record.latency_ms) + " ms after release");
  record.at = deps.epoch_ms ? deps.epoch_ms() : epoch_ms_now();
  record.words = support::count_words(fixed.text);
  // The samples are 16 kHz, so 32000 samples give 2.0 s.
  record.audio_secs = static_cast<float>(n) / 16000.0f;
  record.app = rec.app;
  const store::SttProvider provider =
      deps.speech.effective_provider ? deps.speech.effective_provider(settings) : store::SttProvider::Local;
  record.provider = std::string(store::provider_text(provider));
  record.polished = false;
  record.dictionary_fixes = fixed.count;
  // Only the text depends on save_history; the other fields are always recorded.
  record.text = settings.save_history ? fixed.text : std::string();

  PasteResult pasted;
  // A throwing paste becomes a failure without the text on the clipboard, so the record is still
  // stored below.
  try {
    pasted = deps.paste(fixed.text);
  } catch (const std::exception& e) {
    pasted = std::unexpected(PasteFailure{support::Error("Couldn't paste: the paste task failed", support::Error(e.what())), false});
  }
  if (!pasted) {
    // The words are not lost: the record keeps them (with the history on)
    // and, where it could, the clipboard holds the text.
    support::log("controller", "dictation failed: " + pasted.error().error.chain());
    // The record is kept even though the paste failed.
    store_record(deps, std::move(record));
    emit_hud("error", pasted.error().error.text());
    return;
  }
  // A recording ended early still shows its error, followed by the note that the captured words
  // were typed.
  if (rec.ended_by) {
    emit_hud("error", *rec.ended_by + std::string(kTypedUntilThenText));
  } else {
    emit_hud("done");
  }
  store_record(deps, std::move(record));
}

}  // namespace

// ClearBusy is declared first, so its destructor clears busy after everything else, on a return or
// a throw alike.
void dictation_task(StoppedRecording rec, const std::shared_ptr<std::atomic<bool>>& busy, const PipelineDeps& deps) {
  struct ClearBusy {
    const std::shared_ptr<std::atomic<bool>>& flag;
    ~ClearBusy() {
      if (flag) flag->store(false);
    }
  } clear_busy{busy};
  if (!deps.state) support::internal_error("the application state is missing");
  // Nothing waits on this task: a throw would otherwise vanish with the
  // pill left on "thinking".
  try {
    run_dictation(rec, deps);
  } catch (...) {
    const auto e = support::exception_error(std::string(kDictationFailedText), std::current_exception());
    support::log("controller", "dictation failed: " + e.chain());
    emit_hud("error", e.text());
  }
}

void spawn_dictation_task(StoppedRecording recording, std::shared_ptr<std::atomic<bool>> busy, PipelineDeps deps) {
  // The recording sits behind a shared_ptr, so the closure carries only a pointer; the task moves
  // the recording out when it runs.
  support::runtime::spawn_blocking(
      [rec = std::make_shared<StoppedRecording>(std::move(recording)), busy = std::move(busy),
       deps = std::move(deps)]() mutable { dictation_task(std::move(*rec), busy, deps); });
}

}  // namespace dictation
