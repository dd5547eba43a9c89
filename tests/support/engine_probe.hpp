#pragma once
// An on-device engine for tests: one thread (the test machines are busy), a
// lock file of the test's own (engine runs of other test processes are not
// ours to wait for), and observers that record what the engine was asked.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "speech/local_engine.hpp"

namespace testsupport {

// What a test's engine did: its passes and language detections; a hold on
// model file reads, like a slow disk; and holds on passes and detections,
// like long ones.
class EngineProbe {
 public:
  std::vector<speech::PassRecord> take_passes() {
    std::lock_guard lk(lock_);
    return std::exchange(passes_, {});
  }
  // Detections run (by passes and ahead of them) since the last call.
  int take_detections() {
    std::lock_guard lk(lock_);
    return std::exchange(detections_, 0);
  }
  // Passes ("pass <language>") and detections ("detection") in the order
  // they began, since the last call.
  std::vector<std::string> take_order() {
    std::lock_guard lk(lock_);
    return std::exchange(order_, {});
  }
  // While held, model file reads wait before each tensor's data.
  void hold_reads(bool on) { set(read_gate_, on); }
  // True while a load waits in a held read.
  bool read_waiting() { return waiting_in(read_gate_); }
  // While held, a pass waits just before whisper.cpp starts it (its stop
  // check and callbacks are in place).
  void hold_passes(bool on) { set(pass_gate_, on); }
  // True while a pass waits in the hold.
  bool pass_waiting() { return waiting_in(pass_gate_); }
  // While held, a language detection waits when it is done, still on the
  // engine and before its caller hears the language, like a long one.
  void hold_detections(bool on) { set(detection_gate_, on); }
  bool detection_waiting() { return waiting_in(detection_gate_); }

  // Parameters on `models` whose observers feed `probe` (kept alive by the
  // engine).
  static speech::LocalEngineParams params(const std::shared_ptr<EngineProbe>& probe,
                                          const std::filesystem::path& lock_file, speech::ModelFolder models = {}) {
    speech::LocalEngineParams p = speech::local_engine_default_params(std::move(models));
    p.threads = 1;
    p.lock_file = lock_file;
    p.on_pass = [probe](const speech::PassRecord& pass) {
      std::unique_lock lk(probe->lock_);
      probe->passes_.push_back(pass);
      probe->order_.push_back("pass " + pass.engine_language);
      probe->pass_through(probe->pass_gate_, lk);
    };
    p.on_detection = [probe] {
      std::unique_lock lk(probe->lock_);
      ++probe->detections_;
      probe->order_.push_back("detection");
      probe->pass_through(probe->detection_gate_, lk);
    };
    p.before_model_read = [probe] {
      std::unique_lock lk(probe->lock_);
      probe->pass_through(probe->read_gate_, lk);
    };
    return p;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<speech::PassRecord> passes_;
  int detections_ = 0;
  std::vector<std::string> order_;
  // A place where the engine's thread waits while a test holds it.
  struct Gate {
    bool held = false;
    bool waiting = false;
  };
  Gate read_gate_, pass_gate_, detection_gate_;

  void set(Gate& gate, bool held) {
    {
      std::lock_guard lk(lock_);
      gate.held = held;
    }
    changed_.notify_all();
  }
  bool waiting_in(const Gate& gate) {
    std::lock_guard lk(lock_);
    return gate.waiting;
  }
  void pass_through(Gate& gate, std::unique_lock<std::mutex>& lk) {
    if (!gate.held) return;
    gate.waiting = true;
    changed_.wait(lk, [&] { return !gate.held; });
    gate.waiting = false;
  }
};

// A probe and an engine that reports to it.
struct ProbedEngine {
  std::shared_ptr<EngineProbe> probe = std::make_shared<EngineProbe>();
  std::shared_ptr<speech::LocalEngine> engine;

  explicit ProbedEngine(const std::filesystem::path& lock_file, speech::ModelFolder models = {})
      : engine(std::make_shared<speech::LocalEngine>(EngineProbe::params(probe, lock_file, std::move(models)))) {}
};

}  // namespace testsupport
