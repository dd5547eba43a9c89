#pragma once
// The pure rules of the on-device engine, kept apart from whisper.cpp so they
// can be checked on their own: the language code, the fast pass's audio
// context, the filters on the engine's segments and the repeat test that
// decides on a second, full-size pass.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace speech {

// Samples per second everywhere past the device callback.
inline constexpr size_t kSampleRate = 16000;
// Shorter clips are padded with silence to this many samples (1.1 s).
inline constexpr size_t kMinEngineSamples = 17600;
// Segments whose no-speech probability is above this are dropped.
inline constexpr float kNoSpeechLimit = 0.6f;

// The language code handed to the engine: "auto" for an empty text, "auto",
// "multi" or "unknown" (any case), otherwise the lower-cased text up to the
// first "_" or "-" ("EN-us" gives "en"). Codes the engine does not know
// ("or" for Odia) also give "auto": the engine would otherwise decode the
// audio as a language it has no tokens for. The caller refuses a setting
// with a NUL character before it gets here.
std::string engine_language_code(std::string_view setting);

// Prompt words joined with ", " after trimming, empty ones skipped.
std::string join_prompt_words(const std::vector<std::string>& words);

// The audio context of the fast pass for `padded_samples` samples:
// min(ceil(n / 16000 * 50 + 256), 1500).
int fast_audio_ctx(size_t padded_samples);

// One segment as the engine reports it; `text` is null when the engine gave
// no text pointer.
struct EngineSegment {
  std::optional<std::string> text;
  float no_speech_prob = 0.0f;
};

// The kept segment texts joined with one space: segments above the
// no-speech limit, empty ones and those wholly in parentheses or brackets
// ("(music)", "[BLANK_AUDIO]") are dropped; text is decoded as UTF-8 with
// invalid sequences replaced. A missing text fails the pass.
support::Result<std::string> join_engine_segments(const std::vector<EngineSegment>& segments);

// Advances `rest` past the next normalized word and returns it: the next
// piece between Unicode white space, trimmed of characters that are not
// letters or digits, lower-cased; pieces that become empty are skipped.
std::optional<std::string> next_normalized_word(std::string_view& rest);

// True when some run of `k` words is directly followed by the same `k` words.
bool has_repeated_words(const std::vector<std::string>& words, size_t k);

// The repeat rule on a fast-pass text: with n >= 6 normalized words, a
// repeated run of k = 3 .. n / 2 words.
bool fast_text_repeats(std::string_view text);

}  // namespace speech
