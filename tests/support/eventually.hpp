#pragma once
// Polls a condition until it holds or the time is up; the final answer is
// the condition's own, so a late success still counts. The limit stretches
// with the test time scale.
#include <chrono>
#include <functional>
#include <thread>

#include "support/time_scale.hpp"

namespace testsupport {

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace testsupport
