// A process killed at any moment while it saves the history must leave a
// history.json that still parses: the old list or the new one, never a part.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "store/history.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

TEST(HistoryCrashSafety, KilledWriterNeverLeavesAPartialFile) {
  testsupport::TempDir dir;
  const auto path = dir / "history.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  // A first list, so that a busy disk whose fsync outlasts every round still
  // leaves a file to check.
  {
    store::History h{path, {}};
    ASSERT_TRUE(store::append_dictation(h, store::Dictation{1600000000000, 1, 0.5f, 10, "Editor", "local", false, 0, "x"}));
  }

  for (int round = 0; round < 100; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      store::History h{path, store::read_history_file(path)};
      for (uint64_t i = 0;; ++i) {
        store::Dictation d{1700000000000 + i, 3, 1.5f, 100, "Editor", "local", false, 0,
                           std::string(200 + (i % 50), 'x')};
        (void)store::append_dictation(h, std::move(d));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(path)) << "round " << round;
    auto doc = support::parse_strict(testsupport::read_all(path));
    ASSERT_TRUE(doc.has_value()) << "round " << round << ": " << doc.error().message;
    ASSERT_TRUE(doc->is_array());
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(store::read_history_file(path).empty());
}
