// Data files that are not regular files, or are far too large, must cost the
// program nothing but the file: no abort, no hang, no unbounded read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/history.hpp"
#include "store/settings.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

struct Kind {
  const char* name;
  std::function<void(const fs::path&)> make;
};

// Each way a data file's path can hold something that is not a data file.
std::vector<Kind> hostile_kinds() {
  return {
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to a fifo",
       [](const fs::path& p) {
         const fs::path fifo = p.parent_path() / "fifo-target";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, p);
       }},
  };
}

std::vector<fs::path> kept_aside(const TempDir& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  return out;
}

store::Dictation record(uint64_t at) { return store::Dictation{at, 1, 1.0f, 10, "Editor", "local", false, 0, "x"}; }

}  // namespace

TEST(DataFileRead, OnlyRegularFilesUnderTheCapAreRead) {
  for (const auto& kind : hostile_kinds()) {
    TempDir dir;
    const auto path = dir / "data.json";
    kind.make(path);
    auto read = support::read_file(path);
    EXPECT_FALSE(read) << kind.name;
  }
  TempDir dir;
  const auto path = dir / "data.json";
  { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fputs("0123456789", f); std::fclose(f); }
  EXPECT_FALSE(support::read_file(path, 9));
  auto exact = support::read_file(path, 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "0123456789");
  // Files that report no size still read to their end.
  auto cmdline = support::read_file("/proc/self/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_FALSE(cmdline->empty());
}

TEST(DataFileRead, HistoryOfEveryHostileKindLoadsEmptyAndIsKeptAsideAtTheNextWrite) {
  for (const auto& kind : hostile_kinds()) {
    TempDir dir;
    const auto path = dir / "history.json";
    kind.make(path);
    store::History h{path, store::read_history_file(path)};
    EXPECT_TRUE(h.entries.empty()) << kind.name;
    ASSERT_TRUE(store::append_dictation(h, record(7))) << kind.name;
    EXPECT_EQ(kept_aside(dir, "history.json").size(), 1u) << kind.name;
    EXPECT_EQ(store::read_history_file(path), h.entries) << kind.name;
  }
}

TEST(DataFileRead, SettingsOfEveryHostileKindLoadDefaultsAndAreKeptAsideAtTheNextWrite) {
  for (const auto& kind : hostile_kinds()) {
    TempDir dir;
    const auto path = dir / "settings.json";
    kind.make(path);
    auto loaded = store::load_settings_file(path);
    EXPECT_FALSE(loaded.parsed) << kind.name;
    EXPECT_EQ(loaded.settings, store::Settings{}) << kind.name;
    store::Settings changed;
    changed.user_name = "Ada";
    ASSERT_TRUE(store::write_settings_file(path, changed)) << kind.name;
    EXPECT_EQ(kept_aside(dir, "settings.json").size(), 1u) << kind.name;
    EXPECT_EQ(store::read_settings_file(path), changed) << kind.name;
  }
}

// A deletion or clearing that could not be written leaves the list as the
// file holds it, so what the user sees is what a restart shows.
TEST(HistoryChange, AChangeThatCannotBeWrittenLeavesTheListAsOnDisk) {
  struct Case {
    const char* name;
    std::function<support::Result<void>(store::History&)> change;
  };
  const std::vector<Case> cases = {
      {"delete", [](store::History& h) -> support::Result<void> {
         auto r = store::remove_dictation(h, 2);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"clear", [](store::History& h) { return store::clear_dictations(h); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "data");
    store::History h{dir / "data" / "history.json", {record(1), record(2), record(3)}};
    ASSERT_TRUE(store::write_history_file(h));
    // The folder is replaced by a file: no write can succeed (as on a full
    // disk), whoever runs the test.
    fs::rename(dir / "data", dir / "moved");
    { std::FILE* f = std::fopen((dir / "data").c_str(), "wb"); std::fclose(f); }
    const auto before = h.entries;
    EXPECT_FALSE(c.change(h)) << c.name;
    EXPECT_EQ(h.entries, before) << c.name;
    EXPECT_EQ(store::read_history_file(dir / "moved" / "history.json"), before) << c.name;
  }
  TempDir dir;
  store::History h{dir / "history.json", {record(1), record(2)}};
  ASSERT_TRUE(store::write_history_file(h));
  ASSERT_TRUE(store::clear_dictations(h));
  EXPECT_TRUE(h.entries.empty());
  EXPECT_TRUE(store::read_history_file(h.path).empty());
}
