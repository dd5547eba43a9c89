#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/history.hpp"
#include "support/temp_dir.hpp"

using store::Dictation;
using store::History;
using testsupport::TempDir;

namespace {

Dictation record(uint64_t at, std::string text = "hello world", float secs = 2.0f) {
  return Dictation{at, 2, secs, 840, "Firefox", "local", false, 1, std::move(text)};
}

}  // namespace

TEST(HistoryFormat, CompactRecordsWithShortestFloats) {
  EXPECT_EQ(store::write_dictations({}), "[]");
  std::vector<Dictation> list = {record(1700000000000, "a \"quoted\"\nline", 2.0f), record(2, "", 0.1f),
                                 record(3, "x", 0.8125f)};
  EXPECT_EQ(store::write_dictations(list),
            "[{\"at\":1700000000000,\"words\":2,\"audio_secs\":2.0,\"latency_ms\":840,\"app\":\"Firefox\","
            "\"provider\":\"local\",\"polished\":false,\"dictionary_fixes\":1,\"text\":\"a \\\"quoted\\\"\\nline\"},"
            "{\"at\":2,\"words\":2,\"audio_secs\":0.1,\"latency_ms\":840,\"app\":\"Firefox\",\"provider\":\"local\","
            "\"polished\":false,\"dictionary_fixes\":1,\"text\":\"\"},"
            "{\"at\":3,\"words\":2,\"audio_secs\":0.8125,\"latency_ms\":840,\"app\":\"Firefox\",\"provider\":\"local\","
            "\"polished\":false,\"dictionary_fixes\":1,\"text\":\"x\"}]");
}

TEST(HistoryFile, RoundTripsWithMode0600) {
  TempDir dir;
  History h{dir / "history.json", {record(1), record(2, "zwei", 3.5f)}};
  ASSERT_TRUE(store::write_history_file(h));
  EXPECT_EQ(testsupport::file_mode(h.path), 0600u);
  EXPECT_EQ(store::read_history_file(h.path), h.entries);
}

TEST(HistoryFile, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    size_t expected;
  };
  const Case cases[] = {
      {"empty array", "[] \n", 0},
      {"array form", R"([[5,1,1.5,10,"App","sarvam",true,0,"t"]])", 1},
      {"members in any order, extra key", R"([{"text":"t","at":5,"words":1,"audio_secs":1,"latency_ms":1,)"
                                          R"("app":"","provider":"local","polished":false,"dictionary_fixes":0,"x":1}])",
       1},
      {"last record lacks text", R"([{"at":5,"words":1,"audio_secs":1,"latency_ms":1,"app":"",)"
                                 R"("provider":"local","polished":false,"dictionary_fixes":0}])",
       0},
      {"negative words", R"([[5,-1,1.5,10,"App","sarvam",true,0,"t"]])", 0},
      {"trailing text", "[] x", 0},
      {"not an array", "{}", 0},
      {"duplicate member", R"([{"at":5,"at":6,"words":1,"audio_secs":1,"latency_ms":1,"app":"",)"
                           R"("provider":"local","polished":false,"dictionary_fixes":0,"text":""}])",
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::write_all(dir / "history.json", c.text);
    EXPECT_EQ(store::read_history_file(dir / "history.json").size(), c.expected) << c.name;
  }
}

TEST(HistoryFile, InvalidFileGivesEmptyListAndIsKeptAsideAtNextWrite) {
  TempDir dir;
  const auto path = dir / "history.json";
  const std::string damaged = "[{\"at\":1,";
  testsupport::write_all(path, damaged);
  History h{path, store::read_history_file(path)};
  EXPECT_TRUE(h.entries.empty());
  ASSERT_TRUE(store::append_dictation(h, record(9)));
  bool found = false;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("history.json.unreadable-")) {
      found = true;
      EXPECT_EQ(testsupport::read_all(e.path()), damaged);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(store::read_history_file(path).size(), 1u);
}

TEST(HistoryStore, AppendKeepsTheNewest5000) {
  TempDir dir;
  History h{dir / "history.json", {}};
  for (uint64_t i = 0; i < 5000; ++i) h.entries.push_back(record(i));
  ASSERT_TRUE(store::append_dictation(h, record(5000)));
  ASSERT_EQ(h.entries.size(), 5000u);
  EXPECT_EQ(h.entries.front().at, 1u);
  EXPECT_EQ(h.entries.back().at, 5000u);
  EXPECT_EQ(store::read_history_file(h.path).size(), 5000u);
}

TEST(HistoryStore, LoadsMoreThanTheCapWhole) {
  TempDir dir;
  History h{dir / "history.json", {}};
  for (uint64_t i = 0; i < 6000; ++i) h.entries.push_back(record(i, ""));
  ASSERT_TRUE(store::write_history_file(h));
  EXPECT_EQ(store::read_history_file(h.path).size(), 6000u);
}

TEST(HistoryStore, RemoveDropsEveryRecordWithThatTimeOrWritesNothing) {
  TempDir dir;
  History h{dir / "history.json", {record(1), record(2), record(1), record(3)}};
  ASSERT_TRUE(store::write_history_file(h));
  const auto before = std::filesystem::last_write_time(h.path);

  auto none = store::remove_dictation(h, 42);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(std::filesystem::last_write_time(h.path), before);

  auto removed = store::remove_dictation(h, 1);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].at, 2u);
  EXPECT_EQ(h.entries[1].at, 3u);
  EXPECT_EQ(store::read_history_file(h.path), h.entries);
}
