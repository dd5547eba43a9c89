// The compositor's key bindings run a process per press and per release;
// each stamps the instant it started, and the running copy takes them in the
// order of the key whatever order they arrive in. Then the socket they
// arrive on: private to the user, one copy at a time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkey_socket.hpp"
#include "platform/wayland/key_tap.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::HotkeyCommand;

namespace {

// A command as it arrives: P press, R release, T toggle, and its stamp.
struct Arrival {
  char what;
  int64_t stamp;
};

HotkeyCommand command_of(char what) {
  return what == 'P' ? HotkeyCommand::Press : what == 'R' ? HotkeyCommand::Release : HotkeyCommand::Toggle;
}

// Runs the command tap over `arrivals`, each handled before the next is sent
// (or all sent before the tap runs, `together`); what it passed on: D down,
// U up, T toggle, with the U of stopping while down at the end. A toggle
// after each arrival marks where its effects end: a dropped command passes
// nothing on.
std::string passed_on(const std::vector<Arrival>& arrivals, bool together = false) {
  auto tap = platform::install_command_key_tap();
  EXPECT_TRUE(tap);
  if (!tap) return "?";
  constexpr int64_t kMark = INT64_MAX;
  std::mutex lock;
  std::string seen;
  int toggles = 0;
  std::string out;
  size_t taken = 0;
  auto take_until_mark = [&] {
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          std::lock_guard lk(lock);
          return std::count(seen.begin(), seen.end(), 'T') == toggles;
        },
        5000ms));
    std::lock_guard lk(lock);
    out += seen.substr(taken, seen.size() - taken - 1);
    taken = seen.size();
  };
  if (together) {
    for (const auto& a : arrivals) {
      platform::deliver_hotkey_command(command_of(a.what), a.stamp);
      toggles += a.what == 'T';
    }
    platform::deliver_hotkey_command(HotkeyCommand::Toggle, kMark);
    ++toggles;
  }
  std::thread runner([&] {
    (void)(*tap)->run([&](const platform::KeyTapEvent& ev) {
      std::lock_guard lk(lock);
      seen += ev.kind == platform::KeyTapEvent::Kind::Toggle ? 'T' : ev.down ? 'D' : 'U';
    });
  });
  if (together) {
    take_until_mark();
  } else {
    for (const auto& a : arrivals) {
      platform::deliver_hotkey_command(command_of(a.what), a.stamp);
      platform::deliver_hotkey_command(HotkeyCommand::Toggle, kMark);
      toggles += 1 + (a.what == 'T');
      take_until_mark();
    }
  }
  (*tap)->stop();
  runner.join();
  std::lock_guard lk(lock);
  return out + seen.substr(taken);
}

}  // namespace

TEST(HotkeyCommandOrder, PressAndReleaseAreTakenInTheOrderOfTheKey) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    const char* passed;  // what the tap passes on, then U when stopping while down
  };
  const Case cases[] = {
      {"in order", {{'P', 100}, {'R', 200}}, "DU"},
      {"a release that overtook its press: the press is older, nothing starts", {{'R', 200}, {'P', 100}}, ""},
      {"then the next hold as usual", {{'R', 200}, {'P', 100}, {'P', 300}, {'R', 400}}, "DU"},
      {"the first hold's release after the second press: the key is down", {{'P', 100}, {'P', 300}, {'R', 200}},
       "DU"},
      {"... and its own release ends it", {{'P', 100}, {'P', 300}, {'R', 200}, {'R', 400}}, "DU"},
      {"two presses the wrong way round", {{'P', 300}, {'P', 100}, {'R', 400}}, "DU"},
      {"a press after a later release of another hold", {{'P', 100}, {'R', 400}, {'P', 300}}, "DU"},
      {"at the same instant the release wins", {{'R', 500}, {'P', 500}}, ""},
      {"... whichever comes first", {{'P', 500}, {'R', 500}}, "DU"},
      {"each toggle counts, whatever its stamp", {{'T', 300}, {'T', 100}}, "TT"},
      {"a toggle does not make a press stale", {{'T', 300}, {'P', 100}, {'R', 200}}, "TDU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passed_on(c.arrivals), c.passed);
  }
}

TEST(HotkeyCommandOrder, CommandsThatCameTogetherAreSortedByTheirKeys) {
  // A press and release arrived before the tap looked: a tap of the key.
  EXPECT_EQ(passed_on({{'R', 200}, {'P', 100}}, true), "DU");
  EXPECT_EQ(passed_on({{'R', 400}, {'P', 300}, {'R', 200}, {'P', 100}}, true), "DUDU");
}

namespace {

// XDG_RUNTIME_DIR for the test, put back afterwards.
class RuntimeDir {
 public:
  RuntimeDir() {
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    chmod(dir_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_) {
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::optional<std::string> old_;
};

constexpr const char* kId = "com.example.hotkey-test";

struct Received {
  std::mutex lock;
  std::vector<std::pair<HotkeyCommand, int64_t>> got;
  platform::HotkeyCommandSink sink() {
    return [this](HotkeyCommand c, int64_t s) {
      std::lock_guard lk(lock);
      got.emplace_back(c, s);
    };
  }
  size_t size() {
    std::lock_guard lk(lock);
    return got.size();
  }
};

// One raw message to the socket; the byte that came back, -1 for none.
int send_raw(const std::filesystem::path& socket_path, const void* data, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  (void)send(fd, data, size, MSG_NOSIGNAL);
  unsigned char answer = 0;
  const ssize_t got = recv(fd, &answer, 1, 0);
  close(fd);
  return got == 1 ? answer : -1;
}

}  // namespace

TEST(HotkeyCommandSocket, CommandsReachTheRunningCopyWithTheirStamps) {
  RuntimeDir run;
  Received received;
  auto missing = platform::send_hotkey_command(kId, HotkeyCommand::Press, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Quillora is not running");

  auto server = platform::serve_hotkey_commands(kId, received.sink());
  ASSERT_TRUE(server) << server.error().chain();
  // The folder is the user's alone, the socket too.
  const auto folder = run.path() / kId;
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder / "hotkey").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int64_t stamp = platform::hotkey_stamp_now();
  for (auto [command, at] : {std::pair{HotkeyCommand::Release, stamp}, std::pair{HotkeyCommand::Press, stamp - 5},
                             std::pair{HotkeyCommand::Toggle, stamp + 7}}) {
    auto sent = platform::send_hotkey_command(kId, command, at);
    EXPECT_TRUE(sent) << sent.error().chain();
  }
  {
    // Taken before the answer: nothing to wait for.
    std::lock_guard lk(received.lock);
    EXPECT_EQ(received.got, (std::vector<std::pair<HotkeyCommand, int64_t>>{
                                {HotkeyCommand::Release, stamp}, {HotkeyCommand::Press, stamp - 5},
                                {HotkeyCommand::Toggle, stamp + 7}}));
  }

  // Anything else is refused, and the next command still comes through.
  const unsigned char garbage[16] = {'Q', 'H', 'K', 1, 9};
  EXPECT_EQ(send_raw(folder / "hotkey", garbage, sizeof garbage), 'E');
  EXPECT_EQ(send_raw(folder / "hotkey", "press", 5), 'E');
  unsigned char no_stamp[16];
  platform::hotkey_wire::encode({HotkeyCommand::Press, 0}, no_stamp);
  EXPECT_EQ(send_raw(folder / "hotkey", no_stamp, sizeof no_stamp), 'E');
  EXPECT_EQ(received.size(), 3u);
  EXPECT_TRUE(platform::send_hotkey_command(kId, HotkeyCommand::Release, stamp + 9));
  EXPECT_EQ(received.size(), 4u);
}

TEST(HotkeyCommandSocket, OneCopyListensAndTheNextTakesOverAfterIt) {
  RuntimeDir run;
  Received first, second;
  auto server = platform::serve_hotkey_commands(kId, first.sink());
  ASSERT_TRUE(server) << server.error().chain();
  auto again = platform::serve_hotkey_commands(kId, second.sink());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "another copy of Quillora takes the hotkey commands");
  EXPECT_TRUE(platform::send_hotkey_command(kId, HotkeyCommand::Press, 10));
  EXPECT_EQ(first.size(), 1u);

  // Gone (its socket file stays, as after a crash): nobody is running.
  server->reset();
  ASSERT_TRUE(std::filesystem::exists(run.path() / kId / "hotkey"));
  auto missing = platform::send_hotkey_command(kId, HotkeyCommand::Release, 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Quillora is not running");

  auto next = platform::serve_hotkey_commands(kId, second.sink());
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(platform::send_hotkey_command(kId, HotkeyCommand::Release, 30));
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(first.size(), 1u);
}

TEST(HotkeyCommandSocket, AFolderOthersMayEnterOrNoRuntimeFolderIsRefused) {
  RuntimeDir run;
  Received received;
  std::filesystem::create_directory(run.path() / kId);
  chmod((run.path() / kId).c_str(), 0755);
  auto open_folder = platform::serve_hotkey_commands(kId, received.sink());
  ASSERT_FALSE(open_folder);
  EXPECT_NE(open_folder.error().text().find("is not a folder of this user's alone"), std::string::npos)
      << open_folder.error().text();

  unsetenv("XDG_RUNTIME_DIR");
  auto none = platform::serve_hotkey_commands(kId, received.sink());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "XDG_RUNTIME_DIR is not set to a usable folder");
  auto unsent = platform::send_hotkey_command(kId, HotkeyCommand::Press, 1);
  ASSERT_FALSE(unsent);
  EXPECT_NE(unsent.error().text().find("XDG_RUNTIME_DIR"), std::string::npos);
}
