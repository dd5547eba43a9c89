#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clipboard_readers.hpp"

using platform::PasteReaders;

namespace {

// A reader on Wayland as the platform names it: its process, its program
// with the process that started it, that process as its parent, and that
// process's program with its own starter (learnt only).
std::vector<std::string> reader(int pid, int parent, const std::string& exe, int grandparent = 1,
                                const std::string& parent_exe = "/sbin/init") {
  return {"process:" + std::to_string(pid), "program:" + std::to_string(parent) + ":" + exe,
          "parent:" + std::to_string(parent),
          "learn:program:" + std::to_string(grandparent) + ":" + parent_exe};
}

}  // namespace

// Where the desktop says nothing of the focus: who counts as the paste
// after a watcher was seen reading our first write before any keys.
TEST(PasteReaders, AfterAWatcherWasSeenOnlyOtherReadersCountAsThePaste) {
  // The session manager (pid 900) started both the clipboard manager's
  // `wl-paste --watch` (1000) and the user's terminal (2000); the watcher
  // hands each selection to a command of its own (1001, 1002, ...).
  const auto watcher_itself = reader(1000, 900, "/usr/bin/wl-paste", 1, "/usr/lib/session-manager");
  struct Row {
    const char* what;
    std::vector<std::string> first_read;  // the watcher's read of the first write
    std::vector<std::string> later;       // a read after the keys of the next
    bool counts;
  };
  const Row rows[] = {
      {"the watcher again", watcher_itself, watcher_itself, false},
      {"the watcher's next command", reader(1001, 1000, "/usr/bin/cliphist"), reader(1002, 1000, "/usr/bin/cliphist"),
       false},
      {"a command of a watcher seen itself", watcher_itself, reader(1003, 1000, "/usr/bin/cliphist"), false},
      {"the watcher, after its command was seen", reader(1001, 1000, "/usr/bin/cliphist"), watcher_itself, false},
      {"an application started by the watcher's parent", watcher_itself, reader(2000, 900, "/usr/bin/foot"), true},
      {"an application started by the command's parent's parent", reader(1001, 1000, "/usr/bin/cliphist"),
       reader(2000, 900, "/usr/bin/foot"), true},
      {"a reader nothing is known of", watcher_itself, {}, false},
      // wl-paste --watch sh -c "cat ...": only the inner command was seen.
      {"the next shell after only the inner command was seen", reader(1011, 1010, "/usr/bin/cat", 1000, "/usr/bin/dash"),
       reader(1020, 1000, "/usr/bin/dash"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PasteReaders readers;
    readers.written(1);
    readers.asked(1, row.first_read, std::nullopt);  // at once, no keys due
    EXPECT_EQ(readers.count(1), 0u);
    readers.written(2);
    EXPECT_EQ(readers.arm(2), 0u);
    readers.asked(2, row.later, std::nullopt);
    EXPECT_EQ(readers.count(2), row.counts ? 1u : 0u);
  }
}

// Where the desktop names the focus, only the focused reader counts, and
// only once the keys are due.
TEST(PasteReaders, WhereTheFocusIsKnownOnlyTheFocusedReaderAfterTheKeysCounts) {
  PasteReaders readers;
  readers.written(7);
  readers.asked(7, {}, true);  // before the keys: not a paste
  EXPECT_EQ(readers.count(7), 0u);
  readers.arm(7);
  readers.asked(7, {}, false);
  EXPECT_EQ(readers.count(7), 0u);
  readers.asked(7, {}, true);
  EXPECT_EQ(readers.count(7), 1u);
  EXPECT_EQ(readers.wait(7, 0, std::chrono::milliseconds(0)), 1u);
}
