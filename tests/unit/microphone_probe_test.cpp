// The microphone answer the main window polls: before the first check has
// finished nothing is known, so the first answers wait for it (within a
// bound); after that no answer waits for a running check. A gate in the
// check decides when each check ends, so the order of events is the test's,
// whatever the machine's speed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/microphone_probe.hpp"
#include "support/eventually.hpp"
#include "support/time_scale.hpp"

using namespace std::chrono_literals;

namespace {

// A check that ends only when the gate is open, logging its start and end.
struct GatedCheck {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool present = true;
  int started = 0;
  std::vector<std::string> events;

  bool run() {
    std::unique_lock lk(lock);
    ++started;
    events.push_back("check started");
    changed.notify_all();
    changed.wait(lk, [&] { return open; });
    events.push_back("check ended");
    return present;
  }
  int starts() {
    std::lock_guard lk(lock);
    return started;
  }
  void set_open(bool value) {
    std::lock_guard lk(lock);
    if (value) events.push_back("released");
    open = value;
    changed.notify_all();
  }
  void note(const std::string& event) {
    std::lock_guard lk(lock);
    events.push_back(event);
  }
  bool wait_started(int n) {
    std::unique_lock lk(lock);
    return changed.wait_for(lk, testsupport::scaled(10s), [&] { return started >= n; });
  }
};

}  // namespace

TEST(MicrophoneProbe, TheFirstAnswersWaitForTheFirstCheckToFinish) {
  auto gate = std::make_shared<GatedCheck>();
  platform::MicrophoneProbe probe({.check = [gate] { return gate->run(); }, .first_wait = 60s});
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      const bool a = probe.answer();
      gate->note("answered");
      return a;
    }));
  }
  ASSERT_TRUE(gate->wait_started(1));
  // Room for an answer that does not wait to come early.
  std::this_thread::sleep_for(50ms);
  gate->set_open(true);
  for (auto& a : answers) EXPECT_TRUE(a.get()) << "a microphone that works was reported missing";
  EXPECT_EQ(gate->events, (std::vector<std::string>{"check started", "released", "check ended", "answered",
                                                     "answered", "answered"}));
  EXPECT_EQ(gate->starts(), 1) << "one check serves every waiting answer";
}

TEST(MicrophoneProbe, LaterAnswersComeFromTheLastFinishedCheckWithoutWaiting) {
  auto gate = std::make_shared<GatedCheck>();
  gate->set_open(true);
  platform::MicrophoneProbe probe({.check = [gate] { return gate->run(); }, .max_age = 0ms});
  ASSERT_TRUE(probe.answer());

  // The device goes; the next check hangs in the audio library until the test
  // lets it end. Answers meanwhile are the last finished check's, at once.
  {
    std::lock_guard lk(gate->lock);
    gate->open = false;
    gate->present = false;
  }
  auto first = std::async(std::launch::async, [&] { return probe.answer(); });
  ASSERT_EQ(first.wait_for(testsupport::scaled(10s)), std::future_status::ready) << "an answer waited for a check";
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(gate->wait_started(2));
  for (int i = 0; i < 5; ++i) {
    auto later = std::async(std::launch::async, [&] { return probe.answer(); });
    ASSERT_EQ(later.wait_for(testsupport::scaled(10s)), std::future_status::ready) << "an answer waited for a check";
    EXPECT_TRUE(later.get());
  }
  EXPECT_EQ(gate->starts(), 2) << "a running check is not started again";

  gate->set_open(true);
  EXPECT_TRUE(testsupport::eventually([&] { return !probe.answer(); }, 10s)) << "the new answer is not taken up";
}

TEST(MicrophoneProbe, TheFirstWaitHasABound) {
  auto gate = std::make_shared<GatedCheck>();
  platform::MicrophoneProbe probe({.check = [gate] { return gate->run(); }, .first_wait = 50ms});
  // The check never ends while the answer waits: the bound ends the wait.
  EXPECT_FALSE(probe.answer());
  EXPECT_EQ(gate->starts(), 1);
  gate->set_open(true);
  EXPECT_TRUE(testsupport::eventually([&] { return probe.answer(); }, 10s));
  EXPECT_EQ(gate->starts(), 1) << "the hanging check was not started twice";
}
