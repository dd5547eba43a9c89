// Dictation latency on this machine, in-process with the real key tap,
// controller, microphone (a virtual one, kept warm), pipeline, clipboard and
// XTest paste into another application's text field. The transcription is a
// stand-in that answers as soon as the recording ends, so what is measured
// is our own overhead:
//   key down -> first captured sample in the sample buffer
//   key up -> paste keys posted, minus the time spent waiting for the text
// Run: build/<dir>/bench/bench_dictation [dictations]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "store/app_state.hpp"
#include "dictation/controller.hpp"
#include "speech/local_engine.hpp"
#include "dictation/hotkey_choice.hpp"
#include "dictation/hotkey_listener.hpp"
#include "dictation/overlay.hpp"
#include "dictation/paste.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"
#include "support/xvfb_for_dictation.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Stamp of the first non-empty audio block in the current round; main resets it to 0 each round,
// and 0 means not seen yet.
std::atomic<int64_t> first_sample_ns{0};
std::atomic<int64_t> paste_keys_ns{0};
// How long wait_until blocked for the recording to end; subtracted from the paste stamp so only
// the controller's own work is counted.
std::atomic<int64_t> text_wait_ns{0};

// Steady-clock nanoseconds; all stamps and the key-down and key-up times use it, so their
// differences are valid.
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Ends with the recording: the text is there as soon as the input ends.
class InstantStream : public dictation::StreamTaskHandle {
 public:
  // The deadline is ignored: this blocks until end() or abort() sets ended_, then always answers
  // with fixed text.
  dictation::StreamOutcome wait_until(support::Instant) override {
    const int64_t t = now_ns();
    std::unique_lock lk(lock_);
    ended_cv_.wait(lk, [&] { return ended_; });
    text_wait_ns = now_ns() - t;
    return {dictation::StreamOutcome::Kind::Text, "benchmark words", {}};
  }
  void abort() override { end(); }
  void end() {
    std::lock_guard lk(lock_);
    ended_ = true;
    ended_cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

// Captured only by the feed function, so end() runs once the last copy of that function is
// destroyed, releasing wait_until.
struct EndOnDrop {
  std::shared_ptr<InstantStream> s;
  ~EndOnDrop() { s->end(); }
};

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Takes v by value because it sorts it; v must not be empty. The median is the upper middle for
// even sizes; p95 is at index ceil(n*0.95)-1, clamped, so n=10 gives 9.5, then 10, then index 9,
// the largest.
void report(const char* what, std::vector<double> v, double goal) {
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  const double p95 = v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(v.size() * 0.95)) - 1)];
  std::printf("%-46s median %7.2f ms  p95 %7.2f ms  goal %5.0f ms  median/goal %.2f\n", what, median, p95, goal,
              median / goal);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, 20 when no argument is given.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testsupport::DictationXvfb x({.window_manager = true});
  if (!x.ok()) {
    std::fprintf(stderr, "no X desktop: %s\n", x.error().c_str());
    return 1;
  }
  testsupport::VirtualMic mic;
  if (!mic.ok()) {
    std::fprintf(stderr, "no virtual microphone: %s\n", mic.error().c_str());
    return 1;
  }
  mic.apply_to_this_process();
  mic.keep_warm();
  testsupport::TempDir dir;
  testsupport::SpawnedProcess peer({BENCH_GTK_PEER, "--entry", "--copy-text", "user text"}, x.environment(),
                                   dir / "peer.log");
  // Waits up to 5 s (500 x 10 ms) for the text field to log "ready", and goes on even if it never
  // does.
  for (int i = 0; i < 500 && peer.log_text().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);

  auto state = std::make_shared<store::AppState>();
  state->history.path = dir / "history.json";
  store::register_app_state(state);

  dictation::HOTKEY_CHOICE = 3;
  auto [tx, rx] = dictation::make_hotkey_channel();
  dictation::HotkeyListener listener(std::move(tx));

  // Speech is forced to the local provider with no warm-up, and every stream is an InstantStream,
  // so no real transcription runs.
  dictation::ControllerDeps deps = dictation::system_controller_deps(std::make_shared<speech::LocalEngine>());
  deps.state = state;
  deps.speech.effective_provider = [](const store::Settings&) { return store::SttProvider::Local; };
  deps.speech.warm_up = nullptr;
  deps.speech.start_stream = [](const store::Settings&, const support::HttpClient&) {
    auto stream = std::make_shared<InstantStream>();
    auto end = std::make_shared<EndOnDrop>(EndOnDrop{stream});
    dictation::LiveStream live;
    live.task = stream;
    live.feed = [end](std::span<const float> block) {
      int64_t zero = 0;
      // The exchange succeeds only while the stamp is 0, so only the round's first non-empty block
      // is recorded.
      if (!block.empty()) first_sample_ns.compare_exchange_strong(zero, now_ns());
    };
    return live;
  };
  // Each dictation gets fresh pipeline deps that reuse the same speech deps, and its paste step
  // wraps post_paste_keys so the time is stamped just before the keys are posted.
  deps.spawn_dictation = [&](dictation::StoppedRecording rec, std::shared_ptr<std::atomic<bool>> busy) {
    dictation::PipelineDeps p = dictation::system_pipeline_deps(std::make_shared<speech::LocalEngine>());
    p.state = state;
    p.speech = deps.speech;
    p.paste = [](const std::string& text) {
      dictation::PasteDeps pd = dictation::system_paste_deps();
      auto post = pd.post_paste_keys;
      pd.post_paste_keys = [post] {
        paste_keys_ns = now_ns();
        return post();
      };
      return dictation::paste_text_task(text, pd);
    };
    dictation::spawn_dictation_task(std::move(rec), std::move(busy), p);
  };
  // The controller thread runs for the rest of the process and is never joined.
  std::thread controller([rx = std::make_shared<dictation::HotkeyReceiver>(std::move(rx)), deps]() mutable {
    dictation::controller_thread(std::move(*rx), deps);
  });
  // Waits up to 3 s for the key listener before pressing anything.
  for (int i = 0; i < 300 && !listener.listening(); ++i) std::this_thread::sleep_for(10ms);

  const unsigned ctrl_r = testsupport::keycode_of("Control_R");
  std::vector<double> to_first_sample, overhead;
  for (int round = 0; round < rounds; ++round) {
    first_sample_ns = 0;
    paste_keys_ns = 0;
    text_wait_ns = 0;
    const size_t records_before = state->history.entries.size();
    const int64_t down = now_ns();
    testsupport::xtest_key(ctrl_r, true);
    // Up to 300 ms for the first sample, then the key is held another 500 ms in any case.
    for (int i = 0; i < 300 && first_sample_ns == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(500ms);
    const int64_t up = now_ns();
    testsupport::xtest_key(ctrl_r, false);
    // Up to 3 s for the paste keys after the release.
    for (int i = 0; i < 3000 && paste_keys_ns == 0; ++i) std::this_thread::sleep_for(1ms);
    // A round missing either stamp is left out of both lists, so the two lists always stay the
    // same length.
    if (first_sample_ns == 0 || paste_keys_ns == 0) {
      std::fprintf(stderr, "round %d: no %s\n", round, first_sample_ns == 0 ? "audio" : "paste");
      continue;
    }
    to_first_sample.push_back(ms(first_sample_ns - down));
    // For example, keys posted 80 ms after key up with 60 ms of waiting for the text gives 20 ms
    // of overhead.
    overhead.push_back(ms(paste_keys_ns - up - text_wait_ns));
    // Wait for the record and the clipboard restore before the next round.
    for (int i = 0; i < 300; ++i) {
      std::lock_guard lk(state->history_lock);
      if (state->history.entries.size() > records_before) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(700ms);
  }
  listener.stop();
  // Exits with 1 when no round succeeded, which also keeps report from reading an empty list.
  if (to_first_sample.empty()) return 1;
  std::printf("dictation latency over %zu dictations (virtual microphone, GTK text field under Xvfb)\n",
              to_first_sample.size());
  report("key down -> first sample in the buffer", to_first_sample, 100);
  report("key up -> paste keys, minus transcription", overhead, 50);
  std::fflush(stdout);
  std::_Exit(0);  // the controller and listener threads run for the process's life
}
