/*
 * Tests the history store: the compact JSON text that write_dictations makes, its agreement with
 * the dictations_json value, the file round trip with mode 0600, and the rules for reading damaged
 * or out-of-range input. A file that does not parse reads as an empty list, and the next write
 * first keeps the old file aside under a name beginning "history.json.unreadable-".
 * append_dictation and remove_dictation change the in-memory History and then write the file. Most
 * tests therefore compare the entries with what read_history_file gives back. Each test works in
 * its own TempDir.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "store/history.hpp"
#include "support/temp_dir.hpp"

using store::Dictation;
using store::History;
using testsupport::TempDir;

namespace {

// Only the time, the text and the duration vary; words 2, latency 840, app, provider, polished and
// dictionary fixes stay fixed. The tests use `at` to tell records apart.
Dictation record(uint64_t at, std::string text = "hello world", float secs = 2.0f) {
  return Dictation{at, 2, secs, 840, "Firefox", "local", false, 1, std::move(text)};
}

}  // namespace

// Each float is written in the shortest form that reads back to the same float: 2.0f keeps its
// ".0", 0.1f prints as 0.1 rather than its wider double digits, and 0.8125 is exact. Quotes and
// newlines in the text are escaped.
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

// The get_history answer is the file's list as a value: the same members,
// order and numbers the file text reads back as.
TEST(HistoryFormat, AnswerValueMatchesTheFileText) {
  // The lists cover the empty list, escaping, very large, very small and repeating fractions,
  // infinity and NaN, invalid UTF-8 bytes, and the largest 32-bit counts.
  const std::vector<std::vector<Dictation>> lists = {
      {},
      {record(1700000000000, "a \"quoted\"\nline", 2.0f), record(2, "", 0.1f), record(3, "x", 0.8125f)},
      {record(4, "big", 100000.0f), record(5, "tiny", 1e-7f), record(6, "odd", 1.0f / 3.0f)},
      {record(7, "inf", std::numeric_limits<float>::infinity()), record(8, "nan", std::nanf(""))},
      {record(9, "caf\xc3 \xff", 1.5f), Dictation{10, 4294967295u, 0.25f, 4294967295u, "", "sarvam", true, 0, "ok"}},
  };
  for (const auto& list : lists) {
    const auto as_value = store::dictations_json(list);
    // ordered_json keeps the members in file order, so the two dumps also compare member order.
    const auto from_text = support::ordered_json::parse(store::write_dictations(list));
    // Compared as the bridge sends them: ASCII only, invalid bytes replaced.
    const auto sent = [](const support::ordered_json& v) {
      // An indent of -1 gives the compact one-line form, so the two values compare as single
      // strings.
      return v.dump(-1, ' ', true, support::ordered_json::error_handler_t::replace);
    };
    EXPECT_EQ(sent(as_value), sent(from_text));
  }
}

TEST(HistoryFile, RoundTripsWithMode0600) {
  TempDir dir;
  // A History pairs the file path with the entries held in memory.
  History h{dir / "history.json", {record(1), record(2, "zwei", 3.5f)}};
  ASSERT_TRUE(store::write_history_file(h));
  // 0600 means only the owner may read and write the file.
  EXPECT_EQ(testsupport::file_mode(h.path), 0600u);
  EXPECT_EQ(store::read_history_file(h.path), h.entries);
}

TEST(HistoryFile, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    size_t expected;
  };
  // `expected` is the number of records read back. A record may be an array of nine values in
  // field order or an object whose members come in any order.
  const Case cases[] = {
      {"empty array", "[] \n", 0},
      {"array form", R"([[5,1,1.5,10,"App","sarvam",true,0,"t"]])", 1},
      {"members in any order, extra key", R"([{"text":"t","at":5,"words":1,"audio_secs":1,"latency_ms":1,)"
                                          R"("app":"","provider":"local","polished":false,"dictionary_fixes":0,"x":1}])",
       1},
      {"last record lacks text", R"([{"at":5,"words":1,"audio_secs":1,"latency_ms":1,"app":"",)"
                                 R"("provider":"local","polished":false,"dictionary_fixes":0}])",
       0},
      // An out-of-range number costs that value (or, for `at`, the record),
      // not the whole history.
      {"negative words", R"([[5,-1,1.5,10,"App","sarvam",true,0,"t"]])", 1},
      {"latency from 2^32", R"([[5,1,1.5,4294967296,"App","sarvam",true,0,"t"]])", 1},
      {"audio_secs beyond a float", R"([[5,1,1e39,10,"App","sarvam",true,0,"t"]])", 1},
      // Beyond a double the JSON reader itself refuses the text: the file is
      // kept aside at the next write.
      {"audio_secs beyond a double", R"([[5,1,-1e400,10,"App","sarvam",true,0,"t"]])", 0},
      {"negative at", R"([[-5,1,1.5,10,"App","sarvam",true,0,"t"],[6,1,1.5,10,"App","sarvam",true,0,"u"]])", 1},
      {"fractional words", R"([[5,1.5,1.5,10,"App","sarvam",true,0,"t"]])", 0},
      {"audio_secs as text", R"([[5,1,"1.5",10,"App","sarvam",true,0,"t"]])", 0},
      {"trailing text", "[] x", 0},
      {"not an array", "{}", 0},
      {"duplicate member", R"([{"at":5,"at":6,"words":1,"audio_secs":1,"latency_ms":1,"app":"",)"
                           R"("provider":"local","polished":false,"dictionary_fixes":0,"text":""}])",
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::write_all(dir / "history.json", c.text);
    // Each case writes into a fresh TempDir, so no file is left over from the case before.
    EXPECT_EQ(store::read_history_file(dir / "history.json").size(), c.expected) << c.name;
  }
}

TEST(HistoryFile, InvalidFileGivesEmptyListAndIsKeptAsideAtNextWrite) {
  TempDir dir;
  const auto path = dir / "history.json";
  // The object is cut off, so the text does not parse and the read gives an empty list.
  const std::string damaged = "[{\"at\":1,";
  testsupport::write_all(path, damaged);
  History h{path, store::read_history_file(path)};
  EXPECT_TRUE(h.entries.empty());
  ASSERT_TRUE(store::append_dictation(h, record(9)));
  bool found = false;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Only the prefix of the kept-aside name is checked; its content must equal the damaged text
    // byte for byte.
    if (e.path().filename().string().starts_with("history.json.unreadable-")) {
      found = true;
      EXPECT_EQ(testsupport::read_all(e.path()), damaged);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(store::read_history_file(path).size(), 1u);
}

// A record whose audio_secs is beyond the float range used to read as
// infinity, be written back as null and empty the history at the next start.
TEST(HistoryFile, AnOutOfRangeNumberKeepsEveryOtherRecordAcrossAWriteAndARestart) {
  TempDir dir;
  const auto path = dir / "history.json";
  // The middle record has audio_secs 3.5e38, past the float maximum of about 3.4e38, and latency
  // 5000000000, past 2^32 - 1. Both values fall back to 0, while its words and text are kept.
  const std::string original =
      R"([[1,2,2.0,840,"Firefox","local",false,1,"first"],)"
      R"({"at":2,"words":3,"audio_secs":3.5e38,"latency_ms":5000000000,"app":"Gedit","provider":"sarvam",)"
      R"("polished":false,"dictionary_fixes":0,"text":"second"},)"
      R"([3,1,0.5,100,"Firefox","local",false,0,"third"]])";
  testsupport::write_all(path, original);

  History h{path, store::read_history_file(path)};
  ASSERT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.entries[1].text, "second");
  EXPECT_EQ(h.entries[1].words, 3u);
  EXPECT_EQ(h.entries[1].audio_secs, 0.0f);  // the defaults
  EXPECT_EQ(h.entries[1].latency_ms, 0u);
  // The append rewrites the file with four records, all in the supported range.
  ASSERT_TRUE(store::append_dictation(h, record(4, "fourth")));

  // The next start reads every record back.
  const auto restarted = store::read_history_file(path);
  ASSERT_EQ(restarted.size(), 4u);
  EXPECT_EQ(restarted, h.entries);
  std::vector<std::string> texts;
  for (const auto& d : restarted) texts.push_back(d.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  // The file as it was is kept aside, since the write dropped two of its values.
  std::vector<std::filesystem::path> aside;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("history.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testsupport::read_all(aside[0]), original);
}

// The writer gives nothing its reader refuses.
TEST(HistoryFormat, ANonFiniteDurationIsWrittenAsZero) {
  TempDir dir;
  History h{dir / "history.json",
            {record(1, "a", std::numeric_limits<float>::infinity()), record(2, "b", std::nanf(""))}};
  // JSON has no number for infinity or NaN; the writer puts 0 in their place, never null, so the
  // next read accepts both records.
  EXPECT_EQ(store::write_dictations(h.entries).find("null"), std::string::npos);
  ASSERT_TRUE(store::write_history_file(h));
  const auto back = store::read_history_file(h.path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].audio_secs, 0.0f);
  EXPECT_EQ(back[1].text, "b");
}

// With 5000 records already held, the append drops the oldest (at 0). The front becomes at 1, and
// the new record is at the back.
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

// The cap applies only when appending: 6000 records written directly are all read back.
TEST(HistoryStore, LoadsMoreThanTheCapWhole) {
  TempDir dir;
  History h{dir / "history.json", {}};
  for (uint64_t i = 0; i < 6000; ++i) h.entries.push_back(record(i, ""));
  ASSERT_TRUE(store::write_history_file(h));
  EXPECT_EQ(store::read_history_file(h.path).size(), 6000u);
}

// The list holds two records at time 1, and both are removed. The result is an expected<bool>: the
// outer part is the write's success, the inner part whether any record matched.
TEST(HistoryStore, RemoveDropsEveryRecordWithThatTimeOrWritesNothing) {
  TempDir dir;
  History h{dir / "history.json", {record(1), record(2), record(1), record(3)}};
  ASSERT_TRUE(store::write_history_file(h));
  const auto before = std::filesystem::last_write_time(h.path);

  auto none = store::remove_dictation(h, 42);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // When no record has the time, the file is not rewritten, which the unchanged modification time
  // shows.
  EXPECT_EQ(std::filesystem::last_write_time(h.path), before);

  auto removed = store::remove_dictation(h, 1);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].at, 2u);
  EXPECT_EQ(h.entries[1].at, 3u);
  EXPECT_EQ(store::read_history_file(h.path), h.entries);
}
