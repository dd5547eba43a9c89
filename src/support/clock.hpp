#pragma once
// "Now" for the dictation's timed rules, replaceable in tests. The real clock
// is the monotonic one (it does not advance while the machine sleeps).
#include <chrono>

namespace support {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

const Clock& steady_clock();

}  // namespace support
