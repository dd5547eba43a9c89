/*
 * Serializes the dictation history as a JSON array and reads it back leniently. A record may be an
 * object with all nine named members or an array of nine values in the same order, and
 * out-of-range numbers are tolerated. A file that cannot be read or parsed gives an empty history
 * after note_unusable. Removal and clearing write the new list atomically and change the in-memory
 * history only after the write succeeded, while append changes it first.
 */
#include "store/history.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "support/files.hpp"
#include "support/json.hpp"

namespace store {

using support::fail;
using support::json;
using support::Result;

// The text is built by hand with keys in kMembers order, and a non-finite audio_secs is written as
// 0.
std::string write_dictations(const std::vector<Dictation>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    if (i) out += ',';
    out += "{\"at\":" + std::to_string(d.at);
    out += ",\"words\":" + std::to_string(d.words);
    // Only finite numbers read back (format_f32 gives null otherwise).
    out += ",\"audio_secs\":" + support::format_f32(std::isfinite(d.audio_secs) ? d.audio_secs : 0.0f);
    out += ",\"latency_ms\":" + std::to_string(d.latency_ms);
    out += ",\"app\":" + support::quote(d.app);
    out += ",\"provider\":" + support::quote(d.provider);
    out += std::string(",\"polished\":") + (d.polished ? "true" : "false");
    out += ",\"dictionary_fixes\":" + std::to_string(d.dictionary_fixes);
    out += ",\"text\":" + support::quote(d.text);
    out += '}';
  }
  out += ']';
  return out;
}

// ordered_json keeps insertion order, so the keys come out in the same order as in the file, and a
// non-finite audio_secs becomes 0 here too.
support::ordered_json dictations_json(const std::vector<Dictation>& list) {
  auto out = support::ordered_json::array();
  for (const auto& d : list) {
    support::ordered_json j;
    j["at"] = d.at;
    j["words"] = d.words;
    j["audio_secs"] = support::f32_number(std::isfinite(d.audio_secs) ? d.audio_secs : 0.0f);
    j["latency_ms"] = d.latency_ms;
    j["app"] = d.app;
    j["provider"] = d.provider;
    j["polished"] = d.polished;
    j["dictionary_fixes"] = d.dictionary_fixes;
    j["text"] = d.text;
    out.push_back(std::move(j));
  }
  return out;
}

namespace {

// The indexes into this array are what out_of_range and read_member switch on, and this is the
// order an array record must follow.
constexpr std::array<const char*, 9> kMembers{"at", "words", "audio_secs", "latency_ms", "app",
                                              "provider", "polished", "dictionary_fixes", "text"};

// A number of the right kind but outside its member's range.
bool out_of_range(size_t idx, const json& v) {
  switch (idx) {
    // For at, only a negative integer counts as out of range; any other wrong value reaches
    // read_u64, and its error fails the record.
    case 0: return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    // Any integer that read_u32 rejects counts as out of range; a non-number still reaches
    // read_member and fails there.
    case 1: case 3: case 7: return (v.is_number_integer() || v.is_number_unsigned()) && !support::read_u32(v);
    case 2: return v.is_number() && !support::read_f32(v);
  }
  return false;
}

Result<void> read_member(Dictation& d, size_t idx, const json& v) {
  auto set = [](auto& dst, auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    dst = std::move(*r);
    return {};
  };
  switch (idx) {
    case 0: return set(d.at, support::read_u64(v));
    case 1: return set(d.words, support::read_u32(v));
    case 2: return set(d.audio_secs, support::read_f32(v));
    case 3: return set(d.latency_ms, support::read_u32(v));
    case 4: return set(d.app, support::read_string(v));
    case 5: return set(d.provider, support::read_string(v));
    case 6: return set(d.polished, support::read_bool(v));
    case 7: return set(d.dictionary_fixes, support::read_u32(v));
    case 8: return set(d.text, support::read_string(v));
  }
  return {};
}

// One record; none when it is to be skipped. An out-of-range number does not
// cost the whole history: a counter or `audio_secs` takes its default and a
// record whose `at` is negative is skipped; `changed` then says so.
Result<std::optional<Dictation>> read_dictation(const json& v, bool& changed) {
  Dictation d;
  bool skip = false;
  // Reading goes on after an out-of-range at, so a later malformed member still fails the whole
  // file.
  auto member = [&](size_t idx, const json& m) -> Result<void> {
    if (out_of_range(idx, m)) {
      changed = true;
      if (idx == 0) skip = true;
      return {};
    }
    return read_member(d, idx, m);
  };
  if (v.is_array()) {
    // An array record must hold exactly nine values, which are taken by position in kMembers
    // order.
    if (v.size() != kMembers.size()) return fail("invalid length");
    for (size_t i = 0; i < v.size(); ++i)
      if (auto r = member(i, v[i]); !r) return std::unexpected(r.error());
  } else {
    if (!v.is_object()) return fail("invalid type");
    for (size_t i = 0; i < kMembers.size(); ++i) {
      auto it = v.find(kMembers[i]);
      // Every member is required, and extra keys in an object are ignored.
      if (it == v.end()) return fail(std::string("missing field `") + kMembers[i] + "`");
      if (auto r = member(i, *it); !r) return std::unexpected(r.error());
    }
  }
  if (skip) return std::nullopt;
  return d;
}

}  // namespace

std::vector<Dictation> read_history_file(const std::filesystem::path& path) {
  auto unusable = [&] {
    support::note_unusable(path, "history");
    return std::vector<Dictation>{};
  };
  auto text = support::read_text_file(path);
  if (!text) return unusable();
  auto doc = support::parse_strict(*text);
  if (!doc || !doc->is_array()) return unusable();
  std::vector<Dictation> out;
  out.reserve(doc->size());
  bool changed = false;
  for (const auto& e : *doc) {
    auto d = read_dictation(e, changed);
    // Any malformed record makes the whole file unusable, so it is noted and an empty history is
    // returned rather than a partial one.
    if (!d) return unusable();
    if (*d) out.push_back(std::move(**d));
  }
  // The file as it was is kept aside before the next write drops the values.
  if (changed) support::note_unusable(path, "history");
  return out;
}

Result<void> write_history_file(const History& history) {
  return support::write_file_atomic(history.path, write_dictations(history.entries));
}

Result<bool> remove_dictation(History& history, uint64_t at) {
  // The work is done on a copy, so a failed write leaves history untouched. Every record with that
  // at is removed, and the function returns false without writing when none matched.
  History next{history.path, history.entries};
  std::erase_if(next.entries, [at](const Dictation& d) { return d.at == at; });
  if (next.entries.size() == history.entries.size()) return false;
  // A record whose removal was not written stays, as it would after a restart.
  if (auto w = write_history_file(next); !w) return std::unexpected(w.error());
  history.entries = std::move(next.entries);
  return true;
}

Result<void> clear_dictations(History& history) {
  // The empty list is written first, and entries are cleared only if that write succeeded.
  History next{history.path, {}};
  if (auto w = write_history_file(next); !w) return w;
  history.entries.clear();
  return {};
}

Result<void> append_dictation(History& history, Dictation d) {
  history.entries.push_back(std::move(d));
  // The earliest-appended entries at the front are erased until at most kHistoryCap remain; with
  // kHistoryCap + 1 entries, the first one goes. The in-memory list keeps this change even if the
  // write below fails.
  if (history.entries.size() > kHistoryCap)
    history.entries.erase(history.entries.begin(),
                          history.entries.begin() + static_cast<long>(history.entries.size() - kHistoryCap));
  return write_history_file(history);
}

}  // namespace store
