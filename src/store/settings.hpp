#pragma once
// The user's settings record, how it is read from JSON (the file and the
// save_settings argument follow the same rules) and how it is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace store {

enum class SttProvider { Local, Sarvam };
enum class Hotkey : uint8_t { Fn = 0, RightCommand = 1, RightOption = 2, RightControl = 3 };

std::string_view provider_text(SttProvider p);          // "local", "sarvam"
std::string_view hotkey_text(Hotkey h);                 // "fn", ...

struct DictWord {
  std::string word;
  std::string hint;
  std::string category;
  bool operator==(const DictWord&) const = default;
};

struct Replacement {
  std::string from;
  std::string to;
  bool operator==(const Replacement&) const = default;
};

struct Settings {
  SttProvider stt_provider = SttProvider::Sarvam;
  std::string stt_language;
  std::string local_model = "auto";
  Hotkey hotkey = Hotkey::Fn;
  uint32_t max_recording_mins = 20;
  std::vector<DictWord> dictionary;
  std::vector<Replacement> replacements;
  bool save_history = true;
  std::string user_name;
  bool onboarded = false;
  bool operator==(const Settings&) const = default;
};

enum class SettingsField {
  SttProvider, SttLanguage, LocalModel, Hotkey, MaxRecordingMins,
  Dictionary, Replacements, SaveHistory, UserName, Onboarded,
};

// The field a key names ("vocabulary" is a second name of "dictionary").
std::optional<SettingsField> match_settings_field(std::string_view key);

// Reads a record by the lenient-but-typed rules; the error is the reason.
support::Result<Settings> settings_from_json(const nlohmann::json& value);
nlohmann::ordered_json settings_to_json(const Settings& s);

// Pretty JSON, two-space indent, fields in order, no trailing newline.
std::string settings_text(const Settings& s);

struct LoadedSettings {
  Settings settings;
  bool parsed = false;  // the file was read and parsed
};

// Never fails: a missing, unreadable or invalid file gives the defaults (an
// existing unusable file is kept aside at the next write). A local_model other
// than "auto", "base" or "small" reads as "auto".
LoadedSettings load_settings_file(const std::filesystem::path& path);
inline Settings read_settings_file(const std::filesystem::path& path) { return load_settings_file(path).settings; }

// Atomic write with mode 0600; the error is the OS's text.
support::Result<void> write_settings_file(const std::filesystem::path& path, const Settings& s);

}  // namespace store
