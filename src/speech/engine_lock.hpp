#pragma once
// TRANSCRIBE_LOCK: one engine run at a time. Inside the process runs take
// their turn in arrival order (a segment cut earlier is transcribed earlier);
// across processes an exclusive lock on a file in the user's runtime folder
// keeps the application and the local back end from running the engine at
// once, since each run already uses the cores the machine can spare.
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace speech {

// Asked while a run waits for its turn and between the engine's steps; true
// stops the run.
using StopCheck = std::function<bool()>;

// Held for one engine run; releases the turn when destroyed.
class EngineTurn {
 public:
  EngineTurn(EngineTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  EngineTurn& operator=(EngineTurn&&) = delete;
  EngineTurn(const EngineTurn&) = delete;
  ~EngineTurn();

 private:
  friend std::optional<EngineTurn> take_engine_turn(const std::filesystem::path& lock_file,
                                                    const StopCheck& should_stop);
  EngineTurn() : held_(true) {}
  bool held_;
};

// Waits for the engine, then locks `lock_file` against other processes.
// Without a stop check it waits as long as it takes; with one, nothing is
// returned once it says stop.
std::optional<EngineTurn> take_engine_turn(const std::filesystem::path& lock_file,
                                           const StopCheck& should_stop = {});

// `quillora-engine.lock` in $XDG_RUNTIME_DIR (the user's cache folder when
// that is unset).
std::filesystem::path default_engine_lock_file();

}  // namespace speech
