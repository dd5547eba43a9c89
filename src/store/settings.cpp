/*
 * Converts the Settings record to and from JSON, and loads and saves the settings file.
 * settings_from_json accepts two forms: an object keyed by field name, where unknown keys are
 * skipped and a repeated field fails, or an array read by position in SettingsField order. Each
 * field goes through read_field to a typed reader, and that reader's error text becomes the
 * reason. settings_to_json writes every field by name in a fixed order. load_settings_file falls
 * back to defaults on any failure and notes the unusable file, while write_settings_file stores
 * settings_text atomically.
 */
#include "store/settings.hpp"

#include <array>

#include "support/files.hpp"
#include "support/json.hpp"

namespace store {

using support::fail;
using support::json;
using support::Result;

std::string_view provider_text(SttProvider p) { return p == SttProvider::Local ? "local" : "sarvam"; }

// A value outside the four enumerators falls back to "fn".
std::string_view hotkey_text(Hotkey h) {
  switch (h) {
    case Hotkey::Fn: return "fn";
    case Hotkey::RightCommand: return "right_command";
    case Hotkey::RightOption: return "right_option";
    case Hotkey::RightControl: return "right_control";
  }
  return "fn";
}

std::optional<SettingsField> match_settings_field(std::string_view key) {
  // Eleven names for ten fields, because both "vocabulary" and "dictionary" give Dictionary.
  static constexpr std::array<std::pair<std::string_view, SettingsField>, 11> names{{
      {"stt_provider", SettingsField::SttProvider},
      {"stt_language", SettingsField::SttLanguage},
      {"local_model", SettingsField::LocalModel},
      {"hotkey", SettingsField::Hotkey},
      {"max_recording_mins", SettingsField::MaxRecordingMins},
      {"dictionary", SettingsField::Dictionary},
      {"vocabulary", SettingsField::Dictionary},
      {"replacements", SettingsField::Replacements},
      {"save_history", SettingsField::SaveHistory},
      {"user_name", SettingsField::UserName},
      {"onboarded", SettingsField::Onboarded},
  }};
  for (const auto& [name, field] : names)
    if (name == key) return field;
  return std::nullopt;
}

namespace {

// Indexed by the SettingsField value, so the order must follow the enumeration; used for array
// length checks and duplicate-field messages.
constexpr std::array<std::string_view, 10> kFieldNames{
    "stt_provider", "stt_language", "local_model", "hotkey", "max_recording_mins",
    "dictionary", "replacements", "save_history", "user_name", "onboarded"};

// An enumeration is a JSON text, or an object with that text as its single
// key and null as the value.
Result<std::string> enum_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // An object such as {"fn": null} reads as "fn"; more keys or a non-null value fail.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return fail("invalid type: " + support::describe(v) + ", expected enum");
}

Result<SttProvider> read_provider(const json& v) {
  auto t = enum_text(v);
  if (!t) return std::unexpected(t.error());
  if (*t == "local") return SttProvider::Local;
  // Several provider names are all read as Sarvam, so a later save writes "sarvam" back in their
  // place.
  if (*t == "sarvam" || *t == "deepgram" || *t == "openai" || *t == "smallest") return SttProvider::Sarvam;
  return fail("unknown variant `" + *t + "`, expected one of `local`, `deepgram`, `openai`, `sarvam`, `smallest`");
}

Result<Hotkey> read_hotkey(const json& v) {
  auto t = enum_text(v);
  if (!t) return std::unexpected(t.error());
  if (*t == "fn") return Hotkey::Fn;
  if (*t == "right_command") return Hotkey::RightCommand;
  if (*t == "right_option") return Hotkey::RightOption;
  if (*t == "right_control") return Hotkey::RightControl;
  return fail("unknown variant `" + *t + "`, expected one of `fn`, `right_command`, `right_option`, `right_control`");
}

// A plain string is a word with an empty hint and category. An object needs a string "word";
// "hint" and "category" must be strings when present, and other keys are ignored.
Result<DictWord> read_dict_word(const json& v) {
  if (v.is_string()) return DictWord{v.get<std::string>(), "", ""};
  const auto mismatch = [] { return fail("data did not match any variant of untagged enum DictWordRepr"); };
  if (!v.is_object()) return mismatch();
  DictWord w;
  bool has_word = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string* target = nullptr;
    if (it.key() == "word") {
      target = &w.word;
      has_word = true;
    } else if (it.key() == "hint") {
      target = &w.hint;
    } else if (it.key() == "category") {
      target = &w.category;
    }
    if (!target) continue;
    if (!it.value().is_string()) return mismatch();
    *target = it.value().get<std::string>();
  }
  if (!has_word) return mismatch();
  return w;
}

// Accepts a two-element array of strings, read as from then to, or an object with string "from"
// and "to"; extra object keys are ignored.
Result<Replacement> read_replacement(const json& v) {
  if (v.is_array()) {
    if (v.size() != 2) return fail("invalid length " + std::to_string(v.size()) + ", expected struct Replacement with 2 elements");
    auto from = support::read_string(v[0]);
    if (!from) return std::unexpected(from.error());
    auto to = support::read_string(v[1]);
    if (!to) return std::unexpected(to.error());
    return Replacement{*from, *to};
  }
  if (!v.is_object()) return fail("invalid type: " + support::describe(v) + ", expected struct Replacement");
  std::optional<std::string> from, to;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "from" && it.key() != "to") continue;
    auto s = support::read_string(it.value());
    if (!s) return std::unexpected(s.error());
    (it.key() == "from" ? from : to) = *s;
  }
  if (!from) return fail("missing field `from`");
  if (!to) return fail("missing field `to`");
  return Replacement{*from, *to};
}

// The first bad element fails the whole list, and no partial list is returned.
template <class T, class F>
Result<std::vector<T>> read_list(const json& v, F read_one) {
  if (!v.is_array()) return fail("invalid type: " + support::describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto one = read_one(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The field is assigned only when its reader succeeds, so a failed read leaves the earlier value
// in place while the error ends the whole read.
Result<void> read_field(Settings& s, SettingsField f, const json& v) {
  auto assign = [](auto& dst, auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    dst = std::move(*r);
    return {};
  };
  switch (f) {
    case SettingsField::SttProvider: return assign(s.stt_provider, read_provider(v));
    case SettingsField::SttLanguage: return assign(s.stt_language, support::read_string(v));
    case SettingsField::LocalModel: return assign(s.local_model, support::read_string(v));
    case SettingsField::Hotkey: return assign(s.hotkey, read_hotkey(v));
    case SettingsField::MaxRecordingMins: return assign(s.max_recording_mins, support::read_u32(v));
    case SettingsField::Dictionary: return assign(s.dictionary, read_list<DictWord>(v, read_dict_word));
    case SettingsField::Replacements: return assign(s.replacements, read_list<Replacement>(v, read_replacement));
    case SettingsField::SaveHistory: return assign(s.save_history, support::read_bool(v));
    case SettingsField::UserName: return assign(s.user_name, support::read_string(v));
    case SettingsField::Onboarded: return assign(s.onboarded, support::read_bool(v));
  }
  return {};
}

}  // namespace

Result<Settings> settings_from_json(const json& value) {
  Settings s;
  // In positional form a shorter array fills the leading fields and leaves the rest at their
  // defaults, so ["local","en"] sets only provider and language.
  if (value.is_array()) {
    if (value.size() > kFieldNames.size())
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct Settings with 10 elements");
    for (size_t i = 0; i < value.size(); ++i) {
      auto r = read_field(s, static_cast<SettingsField>(i), value[i]);
      if (!r) return std::unexpected(r.error());
    }
    return s;
  }
  if (!value.is_object()) return fail("invalid type: " + support::describe(value) + ", expected struct Settings");
  // Tracks fields rather than keys, so an object holding both "dictionary" and "vocabulary" fails
  // as a duplicate `dictionary`.
  std::array<bool, 10> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto field = match_settings_field(it.key());
    // Unknown keys are skipped rather than refused.
    if (!field) continue;
    const auto idx = static_cast<size_t>(*field);
    if (seen[idx]) return fail("duplicate field `" + std::string(kFieldNames[idx]) + "`");
    seen[idx] = true;
    auto r = read_field(s, *field, it.value());
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["stt_provider"] = provider_text(s.stt_provider);
  j["stt_language"] = s.stt_language;
  j["local_model"] = s.local_model;
  j["hotkey"] = hotkey_text(s.hotkey);
  j["max_recording_mins"] = s.max_recording_mins;
  // Dictionary entries are always written in object form with all three keys, even when they were
  // read as plain strings.
  j["dictionary"] = nlohmann::ordered_json::array();
  for (const auto& w : s.dictionary) {
    nlohmann::ordered_json e;
    e["word"] = w.word;
    e["hint"] = w.hint;
    e["category"] = w.category;
    j["dictionary"].push_back(std::move(e));
  }
  j["replacements"] = nlohmann::ordered_json::array();
  for (const auto& r : s.replacements) {
    nlohmann::ordered_json e;
    e["from"] = r.from;
    e["to"] = r.to;
    j["replacements"].push_back(std::move(e));
  }
  j["save_history"] = s.save_history;
  j["user_name"] = s.user_name;
  j["onboarded"] = s.onboarded;
  return j;
}

std::string settings_text(const Settings& s) {
  // Invalid UTF-8 in any text is replaced instead of making the dump throw.
  return settings_to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LoadedSettings load_settings_file(const std::filesystem::path& path) {
  LoadedSettings out;
  auto text = support::read_text_file(path);
  // Each failing step reports the file and returns the defaults with parsed left false.
  if (!text) {
    support::note_unusable(path, "settings");
    return out;
  }
  auto doc = support::parse_strict(*text);
  if (!doc) {
    support::note_unusable(path, "settings");
    return out;
  }
  auto s = settings_from_json(*doc);
  if (!s) {
    support::note_unusable(path, "settings");
    return out;
  }
  out.settings = std::move(*s);
  out.parsed = true;
  const auto& m = out.settings.local_model;
  // Normalised only after a successful parse, since the defaults already hold "auto".
  if (m != "auto" && m != "base" && m != "small") out.settings.local_model = "auto";
  return out;
}

Result<void> write_settings_file(const std::filesystem::path& path, const Settings& s) {
  // The pretty text from settings_text is what lands on disk; the write's error passes through
  // unchanged.
  return support::write_file_atomic(path, settings_text(s));
}

}  // namespace store
