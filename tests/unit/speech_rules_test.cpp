// The pure rules of speech recognition: engine language codes and audio
// context, the segment filters and the repeat test, chunking of long
// recordings, joining, the WAV encoding, the cloud's language codes and
// answers, progress throttling; and the engine's one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "speech/batch.hpp"
#include "speech/cloud_client.hpp"
#include "speech/cpu_budget.hpp"
#include "speech/engine_rules.hpp"
#include "speech/engine_thread.hpp"
#include "speech/model_store.hpp"

namespace {

using speech::Chunk;

// The cases cover trimming, case folding and dropping a region after '-' or '_'. Blank, "Multi",
// unknown codes and a leading dash give "auto", while "english" comes back as given.
TEST(EngineLanguage, CodesForTheEngine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "auto"},        {"   ", "auto"},   {"auto", "auto"},  {"Multi", "auto"}, {"UNKNOWN", "auto"},
      {"EN-us", "en"},     {"en", "en"},      {" hi ", "hi"},    {"pt_BR", "pt"},   {"Ja", "ja"},
      {"or", "auto"},      // Odia: the engine has no such language
      {"xx", "auto"},      {"-en", "auto"},   {"english", "english"},
  };
  for (const auto& [setting, code] : cases) EXPECT_EQ(speech::engine_language_code(setting), code) << setting;
}

// Free CPUs are CPUs (or quota) minus busy, capped by cores and a ceiling of 8, with at least one
// thread. For example, 8 CPUs with 4 cores and 5 busy give 3, a quota of 3.0 with 1 busy gives 2,
// and a quota of 1.5 rounds down to 1. With nothing known the answer is 4.
TEST(EngineThreads, TheFreeCpusOfOurSetWithinQuotaAndCeiling) {
  const struct {
    int cpus, cores;
    std::optional<double> quota;
    int busy, threads;
  } cases[] = {
      {0, 0, std::nullopt, 0, 4},  // nothing known
      // An idle machine: every CPU.
      {1, 1, std::nullopt, 0, 1},   {2, 2, std::nullopt, 0, 2},   {3, 3, std::nullopt, 0, 3},
      {4, 4, std::nullopt, 0, 4},   {6, 6, std::nullopt, 0, 6},   {8, 8, std::nullopt, 0, 8},
      {64, 32, std::nullopt, 0, 8},  // the ceiling
      // Busy CPUs are left to their programs.
      {4, 4, std::nullopt, 1, 3},   {4, 4, std::nullopt, 2, 2},   {2, 2, std::nullopt, 2, 1},
      {8, 8, std::nullopt, 3, 5},   {8, 8, std::nullopt, 1, 7},
      {8, 8, std::nullopt, 2, 6},   {4, 4, std::nullopt, 9, 1},   {3, 3, std::nullopt, 1, 2},
      // One CPU left, or none: one thread. A second would wait for a busy
      // CPU at every step of the pass, and the first with it.
      {4, 4, std::nullopt, 3, 1},   {4, 4, std::nullopt, 4, 1},   {8, 8, std::nullopt, 7, 1},
      {8, 8, std::nullopt, 8, 1},   {3, 3, std::nullopt, 2, 1},   {8, 8, 4.0, 3, 1},
      {8, 8, 1.5, 1, 1},            {3, 3, std::nullopt, 3, 1},   {2, 2, std::nullopt, 1, 1},
      {8, 4, std::nullopt, 0, 4},   // second hardware threads left free
      {8, 4, std::nullopt, 5, 3},   {8, 8, 2.0, 0, 2},            {8, 8, 1.5, 0, 1},
      {8, 8, 0.5, 0, 1},            {8, 8, 3.0, 1, 2},            {2, 2, 16.0, 0, 2},
      {8, 8, 6.0, 0, 6},            {0, 0, 3.0, 0, 3},            {4, 4, std::nullopt, -1, 4},
  };
  for (const auto& c : cases) {
    // Fields not given in the table keep their defaults.
    const speech::CpuBudget b{.cpus = c.cpus, .cores = c.cores, .quota = c.quota, .busy = c.busy};
    EXPECT_EQ(speech::engine_threads_for(b), c.threads)
        << c.cpus << " cpus, " << c.cores << " cores, quota " << c.quota.value_or(-1) << ", busy " << c.busy;
  }
}

// cpu.max is "quota period": 150000 / 100000 gives 1.5. "max", a missing or zero period and
// non-numeric or negative quotas all give no quota.
TEST(EngineThreads, ReadsTheCgroupQuota) {
  const std::vector<std::pair<std::string, std::optional<double>>> cpu_max = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0}, {"150000 100000", 1.5},
      {"50000 100000\n", 0.5},       {"", std::nullopt},          {"200000", std::nullopt},
      {"x 100000", std::nullopt},     {"100000 0", std::nullopt},  {"-5 100000", std::nullopt},
  };
  for (const auto& [text, quota] : cpu_max) EXPECT_EQ(speech::parse_cpu_max(text), quota) << text;

  // Only the "0::" line (the unified hierarchy) gives a path, even when v1 lines come before it. A
  // file with only v1 lines, or an empty one, gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cgroups = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/\n", "/"},
      {"12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/app.slice/q.service\n", "/app.slice/q.service"},
      {"4:memory:/a\n3:cpuset:/\n1:cpu:/\n", std::nullopt},  // cgroup v1 only
      {"", std::nullopt},
  };
  for (const auto& [text, path] : cgroups) EXPECT_EQ(speech::cgroup_v2_path(text), path) << text;
}

// Each per-CPU line is user, nice, system, idle, iowait and so on. "busy" sums user, nice and
// system; iowait and idle count only towards the total.
TEST(EngineThreads, CountsTheCpusOtherProgramsKeepBusy) {
  const std::string before =
      "cpu  400 0 200 4000 0 0 0 0 0 0\n"
      "cpu0 100 0 50 1000 10 0 0 0 0 0\n"
      "cpu1 100 0 50 1000 0 0 0 0 0 0\n"
      "cpu2 100 0 50 1000 0 0 0 0 0 0\n"
      "cpu3 100 0 50 1000 0 0 0 0 0 0\n"
      "intr 12345 0 0\nctxt 99\n";
  // One second (100 ticks) later: cpu0 fully busy, cpu1 busy 70 ticks, cpu2
  // waiting on disk, cpu3 idle.
  const std::string after =
      "cpu  600 0 300 4300 100 0 0 0 0 0\n"
      "cpu0 180 0 70 1000 10 0 0 0 0 0\n"
      "cpu1 150 0 70 1030 0 0 0 0 0 0\n"
      "cpu2 100 0 50 1000 100 0 0 0 0 0\n"
      "cpu3 100 0 50 1100 0 0 0 0 0 0\n";
  // The aggregate "cpu" line and the intr and ctxt lines are skipped, leaving one entry per
  // numbered CPU.
  const auto a = speech::parse_proc_stat(before), b = speech::parse_proc_stat(after);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].cpu, 0);
  // cpu0 before: busy 100+0+50 = 150; total 150 + 1000 idle + 10 iowait = 1160.
  EXPECT_EQ(a[0].busy, 150u);
  EXPECT_EQ(a[0].total, 1160u);
  const struct {
    std::vector<int> ours;
    double own_seconds;
    int busy;
  } cases[] = {
      {{0, 1, 2, 3}, 0.0, 1},  // 1.7 CPUs busy: one whole
      {{0, 1, 2, 3}, 0.5, 1},  // of which half a CPU is ours
      {{0, 1, 2, 3}, 1.7, 0},  // all of it ours
      {{0, 1, 2, 3}, 3.0, 0},  // more of ours than was seen (tick rounding)
      {{0}, 0.0, 1},           {{1}, 0.0, 0},  // a whole CPU counts, 0.7 of one does not
      {{2, 3}, 0.0, 0},                        // disk waits and idle are free
      {{0, 1, 7}, 0.0, 1},                     // a CPU /proc/stat does not list adds nothing
  };
  // Over 100 ticks, cpu0 gains 100 busy ticks (1.0) and cpu1 gains 70 (0.7), so 1.7 CPUs are busy.
  // own_seconds is taken off before rounding down: 1.7 − 0.5 = 1.2 gives 1. The last two arguments
  // are the 1.0 s elapsed and 100 ticks per second.
  for (const auto& c : cases)
    EXPECT_EQ(speech::busy_cpus_between(a, b, c.ours, c.own_seconds, 1.0, 100.0), c.busy)
        << c.ours.size() << " cpus, own " << c.own_seconds;
  // Zero elapsed seconds give 0 busy CPUs instead of a division by zero.
  EXPECT_EQ(speech::busy_cpus_between(a, b, {0, 1}, 0.0, 0.0, 100.0), 0);  // no time passed
}

// The expected values fit samples / 320 + 256, capped at 1500. For example, 320000 / 320 = 1000
// and 1000 + 256 = 1256, while 398400 gives 1245 + 256 = 1501, which is capped.
TEST(EngineLanguage, FastPassAudioContextGrowsWithTheClipUpToTheFullSize) {
  EXPECT_EQ(speech::fast_audio_ctx(17600), 311);    // 1.1 s, the padded minimum
  EXPECT_EQ(speech::fast_audio_ctx(320000), 1256);  // 20 s
  EXPECT_EQ(speech::fast_audio_ctx(395200), 1491);  // 24.7 s
  EXPECT_EQ(speech::fast_audio_ctx(398400), 1500);  // 24.9 s reaches the cap
  EXPECT_EQ(speech::fast_audio_ctx(480000), 1500);  // 30 s
}

// Words are trimmed, blank ones dropped and the rest joined with ", ".
TEST(EngineLanguage, PromptWordsAreTrimmedAndJoined) {
  EXPECT_EQ(speech::join_prompt_words({" Kubernetes ", "", "  ", "Quillora"}), "Kubernetes, Quillora");
  EXPECT_EQ(speech::join_prompt_words({}), "");
}

// Segments are dropped above a no-speech probability of 0.6, or when their whole trimmed text is
// bracketed or parenthesised. A lone "(" stays. Invalid UTF-8 becomes U+FFFD.
TEST(EngineSegments, FiltersAndJoins) {
  using Seg = speech::EngineSegment;
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", {{" Hello", 0.1f}, {" world. ", 0.2f}}, "Hello world."},
      {"bracketed and parenthesised", {{"[BLANK_AUDIO]", 0.0f}, {" (music) ", 0.0f}, {"(a) b (c)", 0.0f}, {" ok", 0.0f}},
       "ok"},
      {"lone bracket stays", {{" (", 0.0f}, {"fine", 0.0f}}, "( fine"},
      {"no-speech limit", {{"dropped", 0.61f}, {"kept", 0.6f}}, "kept"},
      {"empty after trim", {{"  \n", 0.0f}, {"\u00a0", 0.0f}}, ""},
      {"invalid utf-8 replaced", {{"caf\xc3", 0.0f}}, "caf\xef\xbf\xbd"},
      {"missing text of a dropped segment", {{std::nullopt, 0.9f}, {"yes", 0.0f}}, "yes"},
  };
  for (const auto& c : cases) {
    auto r = speech::join_engine_segments(c.segments);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.text) << c.name;
  }
  // A missing text is tolerated only on a segment the probability filter drops anyway. Here 0.1
  // keeps it, so the join fails.
  auto missing = speech::join_engine_segments({{"a", 0.0f}, {std::nullopt, 0.1f}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Whisper returned a null pointer.");
}

// The loop relies on next_normalized_word moving `text` past each word it returns, and returning
// nothing once no word is left.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  while (auto w = speech::next_normalized_word(text)) out.push_back(*w);
  return out;
}

// Words are lower-cased and split at punctuation and Unicode white space, including the em space;
// letters with accents stay whole.
TEST(RepeatRule, NormalizedWords) {
  EXPECT_EQ(words_of("One, two. One two"), (std::vector<std::string>{"one", "two", "one", "two"}));
  EXPECT_EQ(words_of("  \u00bfQu\u00e9?  -- \u00c9COLE\u2003x1 "), (std::vector<std::string>{"qu\u00e9", "\u00e9cole", "x1"}));
  EXPECT_EQ(words_of(""), std::vector<std::string>{});
  // Vowel signs, virama and combining accents belong to their word; the
  // danda is punctuation.
  EXPECT_EQ(words_of("\"है\", हो। जगत् café!"),
            (std::vector<std::string>{"है", "हो", "जगत्", "café"}));
}

// A run of three or more words must appear twice in a row: "a b c a b c" counts, while "a b a b a
// b" and "hello hello hello" do not.
TEST(RepeatRule, FullPassOnlyForARepeatedRunOfThreeOrMore) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hello hello hello", false},
      {"a b c a b c", true},
      {"I said it I said it", true},
      {"one, two. One two", false},
      {"a b a b a b", false},  // runs of two do not count
      {"the cat sat on the mat. The cat sat on the mat!", true},
      {"we went there and then we came back home", false},
      {"x y z w x y z w v", true},
      // "he is home, she is home": है and हो differ only in their vowel signs.
      {"वह घर है वह घर हो", false},
      {"मैं घर जाऊँगा मैं घर "
       "जाऊँगा",
       true},
  };
  for (const auto& [text, repeats] : cases) EXPECT_EQ(speech::fast_text_repeats(text), repeats) << text;
  // The second argument is the run length, so a two-word run repeated counts here.
  EXPECT_TRUE(speech::has_repeated_words({"a", "b", "a", "b"}, 2));
  EXPECT_FALSE(speech::has_repeated_words({"a", "b", "a"}, 2));
}

// 448000 samples (28 s at 16 kHz) is the longest single chunk. Past that, the cut is searched from
// 320000 (20 s), and an 800-sample window starting there is cut at its middle, 320400.
TEST(Chunking, ShortRecordingsAreOneChunk) {
  EXPECT_EQ(speech::plan_chunks(std::vector<float>{}), (std::vector<Chunk>{{0, 0}}));
  EXPECT_EQ(speech::plan_chunks(std::vector<float>(448000, 0.1f)), (std::vector<Chunk>{{0, 448000}}));
  // One sample more: cut at the first of the tied windows.
  EXPECT_EQ(speech::plan_chunks(std::vector<float>(448001, 0.1f)),
            (std::vector<Chunk>{{0, 320400}, {320400, 448001}}));
}

// On a constant level every window ties, so each chunk is exactly 320400 samples. The last one
// takes the 158400 left over.
TEST(Chunking, ConstantLevelCutsAtTheFirstWindowEveryTime) {
  const auto chunks = speech::plan_chunks(std::vector<float>(1440000, 0.25f));
  EXPECT_EQ(chunks, (std::vector<Chunk>{
                        {0, 320400}, {320400, 640800}, {640800, 961200}, {961200, 1281600}, {1281600, 1440000}}));
}

// The zeros fill the first search window, which ties with every later silent window and so wins.
TEST(Chunking, SilenceThenSpeechCutsAtTheEarliestQuietWindow) {
  std::vector<float> s(60 * 16000, 0.0f);
  for (int i = 0; i < 10 * 16000; ++i) s.push_back(0.3f * std::sin(i * 0.05f));
  const auto chunks = speech::plan_chunks(s);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Chunk{0, 320400}));
}

// The quietest window is 400000–400800, so the cut falls at its middle, 400400. The slightly
// louder window at 420000 loses.
TEST(Chunking, CutFallsInTheQuietestWindowAndChunksCoverTheRecording) {
  std::vector<float> s(1000000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f) + 0.2f;
  // A quiet 50 ms at 25 s and a slightly louder one later.
  for (size_t i = 400000; i < 400800; ++i) s[i] = 0.001f;
  for (size_t i = 420000; i < 420800; ++i) s[i] = 0.002f;
  const auto chunks = speech::plan_chunks(s);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0], (Chunk{0, 400400}));
  size_t expect_start = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.start, expect_start);
    EXPECT_LE(c.end - c.start, 448000u);
    expect_start = c.end;
  }
  EXPECT_EQ(expect_start, s.size());
  // Every chunk but the last ends between the first window's middle (320400) and the last window's
  // middle (448000 − 400).
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].end - chunks[i].start, 320400u);
    EXPECT_LE(chunks[i].end - chunks[i].start, 447600u);
  }
}

// The arguments after the samples are the search start, the window step and the search end. An
// 800-sample window is scored.
TEST(Chunking, LaterWindowMustBeStrictlyQuieterAndNonFiniteSumsFallBack) {
  std::vector<float> s(500000, 0.3f);
  for (size_t i = 330400; i < 331200; ++i) s[i] = 0.0f;
  for (size_t i = 440000; i < 440800; ++i) s[i] = 0.0f;  // ties: the earlier wins
  // Both zero windows score the same; only a strictly quieter later window replaces the earlier
  // one, so the first zero window wins and the cut is its middle, 330800.
  EXPECT_EQ(speech::quietest_cut(s, 320000, 160, 448000), 330800u);

  std::vector<float> nan(500000, std::numeric_limits<float>::quiet_NaN());
  // NaN sums never compare quieter, so the cut falls back to the search end, 448000.
  EXPECT_EQ(speech::quietest_cut(nan, 320000, 160, 448000), 448000u);
  EXPECT_EQ(speech::plan_chunks(nan), (std::vector<Chunk>{{0, 448000}, {448000, 500000}}));
  // Sums that overflow to infinity also fall back to the search end.
  std::vector<float> loud(500000, 1e30f);  // every sum overflows to infinity
  EXPECT_EQ(speech::quietest_cut(loud, 320000, 160, 448000), 448000u);
}

// Trimming uses Unicode white space, so the ideographic and no-break spaces go too.
TEST(Joining, TrimsDropsEmptiesAndJoinsWithOneSpace) {
  EXPECT_EQ(speech::join_transcripts({" Hello ", "", "world"}), "Hello world");
  EXPECT_EQ(speech::join_transcripts({}), "");
  EXPECT_EQ(speech::join_transcripts({"  ", "\n\t"}), "");
  EXPECT_EQ(speech::join_transcripts({"a\u3000", "\u00a0b"}), "a b");
}

// The little-endian read widens the top byte to uint32_t before shifting by 24, so the shift never
// lands in int's sign bit.
uint32_t u32_at(const std::string& s, size_t p) {
  return static_cast<uint8_t>(s[p]) | static_cast<uint8_t>(s[p + 1]) << 8 | static_cast<uint8_t>(s[p + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[p + 3])) << 24;
}
int16_t i16_at(const std::string& s, size_t p) {
  return static_cast<int16_t>(static_cast<uint8_t>(s[p]) | static_cast<uint8_t>(s[p + 1]) << 8);
}

// The header alone is 44 bytes. The RIFF size is the file length minus 8, so it is 36 when there
// is no data.
TEST(Wav, EmptyRecordingIsAHeaderOnly) {
  const std::string wav = speech::encode_wav({});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(i16_at(wav, 20), 1);  // PCM
  EXPECT_EQ(i16_at(wav, 22), 1);  // mono
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  // Byte rate is 16000 samples × 2 bytes, and each block is one 2-byte sample.
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(i16_at(wav, 32), 2);
  EXPECT_EQ(i16_at(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(Wav, SamplesAreClampedScaledAndTruncated) {
  const std::vector<float> in = {1.5f, -2.0f, 0.5f, 1.0f, -1.0f, 0.99999f, std::nanf(""), -0.00001f};
  // Samples are clamped to [−1, 1], scaled by 32767 and truncated toward zero: 0.5 gives 16383.5,
  // which becomes 16383, and 0.99999 becomes 32766. NaN becomes 0, and −0.00001 truncates to 0.
  const std::vector<int16_t> out = {32767, -32767, 16383, 32767, -32767, 32766, 0, 0};
  const std::string wav = speech::encode_wav(in);
  ASSERT_EQ(wav.size(), 44 + 2 * in.size());
  EXPECT_EQ(u32_at(wav, 4), 36u + 2 * in.size());
  EXPECT_EQ(u32_at(wav, 40), 2 * in.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(i16_at(wav, 44 + 2 * i), out[i]) << i;
}

// Only trimmed, lower-case two-letter codes the service knows are mapped; "EN" and "en_US" are
// unknown. A setting that already has a hyphen passes unchanged, and both "or" and "od" map to
// Odia.
TEST(CloudLanguage, CodesForTheService) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" en ", "en-IN"}, {"EN", "unknown"},   {"en-GB", "en-GB"}, {"or", "od-IN"},     {"od", "od-IN"},
      {"en_US", "unknown"}, {"", "unknown"}, {"auto", "unknown"}, {"hi", "hi-IN"},   {"as", "as-IN"},
      {"ta", "ta-IN"},   {"fr", "unknown"},  {"x-y", "x-y"},
  };
  for (const auto& [setting, code] : cases) EXPECT_EQ(speech::cloud_language_code(setting), code) << setting;
}

// Extra fields are ignored and a null field reads as empty.
TEST(CloudReply, ReadsTheThreeTextFieldsOrNothing) {
  auto ok = speech::parse_reply(R"({"transcript":"hi","error":"e","message":"m","extra":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transcript, "hi");
  EXPECT_EQ(ok->error, "e");
  EXPECT_EQ(ok->message, "m");
  auto nulls = speech::parse_reply(R"({"transcript":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->transcript, "");
  // Non-objects, duplicate keys and non-string fields reject the whole reply.
  for (const char* bad : {"", "not json", "[]", "\"text\"", R"({"transcript":"a","transcript":"b"})",
                          R"({"transcript":5})", R"({"message":{}})"})
    EXPECT_FALSE(speech::parse_reply(bad)) << bad;
}

// A code with no standard reason phrase gets "<unknown status code>".
TEST(CloudReply, StatusLines) {
  EXPECT_EQ(speech::status_line(503), "503 Service Unavailable");
  EXPECT_EQ(speech::status_line(500), "500 Internal Server Error");
  EXPECT_EQ(speech::status_line(401), "401 Unauthorized");
  EXPECT_EQ(speech::status_line(429), "429 Too Many Requests");
  EXPECT_EQ(speech::status_line(599), "599 <unknown status code>");
}

// An event fires only when the count exceeds the last emitted one by more than 2 MiB. After 2 MiB
// + 1, the count 4 MiB + 1 is exactly 2 MiB more and stays silent, while 4 MiB + 2 fires. A
// repeated 9 MiB fires nothing.
TEST(DownloadProgress, EventsOnlyAfterMoreThanTwoMebibytes) {
  const uint64_t mib = 1024 * 1024;
  speech::ProgressThrottle t;
  struct Step {
    uint64_t downloaded;
    bool emit;
  };
  const std::vector<Step> steps = {
      {8192, false},       {2 * mib, false},     {2 * mib + 1, true}, {4 * mib + 1, false},
      {4 * mib + 2, true}, {5 * mib, false},     {9 * mib, true},     {9 * mib, false},
  };
  for (const auto& s : steps) EXPECT_EQ(t.should_emit(s.downloaded), s.emit) << s.downloaded;
}

// Work asked for from several threads runs on one other thread; each caller
// gets its own result or exception back, and work asked for from the engine
// thread itself runs there at once instead of waiting on itself.
TEST(EngineThread, EveryCallersWorkRunsOnTheOneThreadAndAnswersItsCaller) {
  constexpr int kCallers = 6;
  std::mutex lock;
  std::set<std::thread::id> ran_on;
  // The latch holds every caller until all are started, so their requests overlap.
  std::latch go(1);
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      go.wait();
      const int got = speech::on_engine_thread([&] {
        std::lock_guard lk(lock);
        ran_on.insert(std::this_thread::get_id());
        return i * 10;
      });
      if (got == i * 10) ++right;
    });
  go.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), kCallers);
  // All six pieces of work ran on one thread, and it is not the test's own.
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());

  // An exception thrown by the work reaches the caller, not the engine thread.
  EXPECT_THROW(speech::on_engine_thread([]() -> int { throw std::runtime_error("the pass failed"); }),
               std::runtime_error);
  // The inner call is made from the engine thread and must run there at once; waiting on its own
  // queue would never return.
  const auto nested = speech::on_engine_thread([] {
    const auto outer = std::this_thread::get_id();
    return speech::on_engine_thread([] { return std::this_thread::get_id(); }) == outer;
  });
  EXPECT_TRUE(nested);
  // The thread serves on after a failure.
  EXPECT_EQ(speech::on_engine_thread([] { return std::this_thread::get_id(); }), *ran_on.begin());
}

}  // namespace
