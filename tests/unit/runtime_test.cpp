// The runtime's timers: a body that throws is logged with its causes and
// neither ends the process nor stops a periodic timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

// Polls done every 5 ms until it holds or the limit passes, then asks once more, so a condition
// that turns true right at the deadline still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return done();
}

}  // namespace

TEST(RuntimeTimers, AThrowingBodyIsLoggedAndThePeriodicTimerGoesOn) {
  std::atomic<int> once_ran{0};
  std::atomic<int> periodic_ran{0};
  // Capture starts before either timer is scheduled, so the failure lines written when the timers
  // run are caught.
  testing::internal::CaptureStderr();
  support::runtime::after(1ms, [&] {
    ++once_ran;
    try {
      throw std::runtime_error("no route to the server");
    } catch (...) {
      // The first error is nested inside this one, so the expected log line gives the outer
      // message and then its cause, joined by a colon.
      std::throw_with_nested(std::runtime_error("the check failed"));
    }
  });
  auto periodic = support::runtime::every(1ms, 5ms, [&] {
    // Only the first round throws; reaching three rounds shows the timer kept firing after that
    // failure.
    if (++periodic_ran == 1) throw std::logic_error("first round broke");
  });
  const bool ran = wait_until([&] { return once_ran == 1 && periodic_ran >= 3; });
  periodic.cancel();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << "once " << once_ran << ", periodic " << periodic_ran;
  EXPECT_NE(err.find("[runtime] a timed task failed: the check failed: no route to the server\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[runtime] a timed task failed: first round broke\n"), std::string::npos) << err;
}
