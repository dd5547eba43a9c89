#pragma once
// A program started and held just before its first connect(2), under
// ptrace: whatever it did before (reading the clock, say) has happened, and
// nothing it sends has left. Let go, it runs on as if never stopped.
//
//   testsupport::HeldAtConnect press({hotkey, "press"}, env);
//   ASSERT_TRUE(press.held()) << press.error();
//   ... another process overtakes it ...
//   EXPECT_EQ(press.let_go(10s), std::optional<int>(0));
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

class HeldAtConnect {
 public:
  HeldAtConnect(const std::vector<std::string>& argv, const EnvChanges& env,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HeldAtConnect();  // kills it if still there
  HeldAtConnect(const HeldAtConnect&) = delete;
  HeldAtConnect& operator=(const HeldAtConnect&) = delete;

  bool held() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Lets it run on; its exit status, none when it did not end in time.
  std::optional<int> let_go(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testsupport
