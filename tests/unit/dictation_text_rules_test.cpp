// The dictionary and replacement pass.
#include <gtest/gtest.h>

#include "dictation/text_rules.hpp"

using namespace dictation;

// Every case passes a running count of 5 into replace_case_insensitive, so the returned count is
// that total plus this pass's matches; for "aaaa" with "aa" that is 5 + 2 = 7.
TEST(DictationTextRules, ReplaceCaseInsensitive) {
  struct Case {
    const char* name;
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* want;
    // The number of matches this one pass is expected to add to the count it was given.
    uint32_t count;
  };
  const Case cases[] = {
      {"matched words take the replacement's case", "Cooper Netties is up", "cooper netties", "Kubernetes",
       "Kubernetes is up", 1},
      {"every case form is found", "BRB and Brb, brb", "brb", "be right back",
       "be right back and be right back, be right back", 3},
      {"non-overlapping, left to right", "aaaa", "aa", "b", "bb", 2},
      {"odd overlap leaves the rest", "aaa", "aa", "b", "ba", 1},
      {"no match", "hello", "bye", "x", "hello", 0},
      {"an empty pattern changes nothing", "hello", "", "x", "hello", 0},
      {"letters outside the matches keep their case", "SAY Hello World", "hello", "hi", "SAY hi World", 1},
      {"the dotted capital I is not cut by a plain i", "İ", "i", "x", "İ", 0},
      {"a text with a dotted capital I still matches case-insensitively", "İ is HERE and here", "here", "there",
       "İ is there and there", 2},
      {"a whole dotted capital I matches its lower-case form", "İstanbul", "i̇stanbul", "Istanbul", "Istanbul", 1},
      {"characters that change byte length around a match stay whole", "Ⱥẞ ABC ẞⱥ", "abc", "x", "Ⱥẞ x ẞⱥ", 1},
      {"a pattern that lower-cases longer than the text's bytes", "STRASSE Straße", "ẞ", "ss", "STRASSE Strasse", 1},
      {"final sigma in the pattern matches a word-final sigma", "ΟΔΟΣ ok", "ΟΔΟΣ", "road", "road ok", 1},
      {"non-ASCII replacement", "cafe time", "cafe", "café", "café time", 1},
  };
  for (const auto& c : cases) {
    const auto r = replace_case_insensitive(c.text, 5, c.pattern, c.replacement);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.count, 5 + c.count) << c.name;
  }
}

// Trace of the expectation: the trimmed hint "cooper netties" becomes "Kubernetes", then the
// trimmed "brb" becomes " be right back" with its stored leading space, which leaves two spaces,
// and finally "Kubernetes" becomes "k8s". The entries with an empty hint, a blank word or an empty
// `from` add nothing, so the count is 3.
TEST(DictationTextRules, ApplyDictionaryOrderAndTrimming) {
  store::Settings s;
  s.dictionary = {
      {"Kubernetes", " cooper netties ", "tech"},
      {"Quillora", "", "product"},  // no hint: changes nothing
      {"  ", "whatever", ""},       // no word: changes nothing
  };
  s.replacements = {
      {" brb ", " be right back"},  // `from` trimmed, `to` kept as stored
      {"", "never"},
      {"Kubernetes", "k8s"},        // works on what the dictionary left
  };
  const auto r = apply_dictionary(s, "Cooper Netties is up brb");
  EXPECT_EQ(r.text, "k8s is up  be right back");
  EXPECT_EQ(r.count, 3u);
  // A default Settings has no entries, so the text comes back byte for byte, outer spaces
  // included, with a count of 0.
  const auto none = apply_dictionary(store::Settings{}, "  as is ");
  EXPECT_EQ(none.text, "  as is ");
  EXPECT_EQ(none.count, 0u);
}
