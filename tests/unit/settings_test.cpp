/*
 * Checks how the settings file is read, checked, normalised and written. read_json runs the strict
 * JSON parser and then settings_from_json, so the table cases see parse refusals and schema
 * refusals through one Result. File tests work in a fresh TempDir and compare the folder's
 * contents before and after each step. Reading falls back to defaults without writing anything,
 * and an unusable file stays untouched until the next write renames it aside. Writing goes through
 * a temporary file that must not outlive the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/settings.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

using store::Settings;
using testsupport::TempDir;

namespace {

// A parse failure is returned as its own error, so settings_from_json only ever sees a document
// that parse_strict accepted.
support::Result<Settings> read_json(const std::string& text) {
  auto doc = support::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return store::settings_from_json(*doc);
}

// Every name in the folder with its content.
std::map<std::string, std::string> folder(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    out[e.path().filename().string()] = testsupport::read_all(e.path());
  return out;
}

}  // namespace

TEST(SettingsFile, MissingOrEmptyFileGivesDefaults) {
  TempDir dir;
  const Settings defaults;
  // A missing file gives the defaults from both readers; whether load parsed anything is not
  // checked for this case.
  EXPECT_EQ(store::read_settings_file(dir / "settings.json"), defaults);
  EXPECT_EQ(store::load_settings_file(dir / "settings.json").settings, defaults);
  // The defaults live in memory only: reading writes nothing at all.
  EXPECT_EQ(folder(dir), (std::map<std::string, std::string>{}));
  // An empty file exists but is not valid JSON, so load reports parsed false, still hands back the
  // defaults and leaves the empty file in place.
  testsupport::write_all(dir / "settings.json", "");
  auto loaded = store::load_settings_file(dir / "settings.json");
  EXPECT_FALSE(loaded.parsed);
  EXPECT_EQ(loaded.settings, defaults);
  EXPECT_EQ(folder(dir), (std::map<std::string, std::string>{{"settings.json", ""}}));
  EXPECT_EQ(defaults.stt_provider, store::SttProvider::Sarvam);
  EXPECT_EQ(defaults.local_model, "auto");
  EXPECT_EQ(defaults.hotkey, store::Hotkey::Fn);
  EXPECT_EQ(defaults.max_recording_mins, 20u);
  EXPECT_TRUE(defaults.save_history);
  EXPECT_FALSE(defaults.onboarded);
}

// One row of the read table; for rows that should be accepted reason_part is empty and never
// checked.
struct ReadCase {
  const char* name;
  const char* json;
  bool ok;
  const char* reason_part;  // expected in the refusal
};

TEST(SettingsRead, AcceptsAndRefusesByTheRules) {
  // 4294967296 is 2^32, one above the largest u32, so it is refused while 0 is accepted.
  // dictionary and vocabulary name the same field, so giving both counts as a duplicate. The
  // too-long positional array holds the ten values in the order the writer emits its fields, plus
  // one extra.
  const std::vector<ReadCase> cases = {
      {"legacy openai", R"({"stt_provider":"openai"})", true, ""},
      {"legacy deepgram", R"({"stt_provider":"deepgram"})", true, ""},
      {"legacy smallest", R"({"stt_provider":"smallest"})", true, ""},
      {"enum as object", R"({"stt_provider":{"local":null}})", true, ""},
      {"unknown provider", R"({"stt_provider":"whisper"})", false,
       "expected one of `local`, `deepgram`, `openai`, `sarvam`, `smallest`"},
      {"unknown hotkey", R"({"hotkey":"left_shift"})", false, "unknown variant `left_shift`"},
      {"zero minutes", R"({"max_recording_mins":0})", true, ""},
      {"fractional minutes", R"({"max_recording_mins":1.5})", false, "invalid type"},
      {"negative minutes", R"({"max_recording_mins":-1})", false, "invalid value"},
      {"minutes above u32", R"({"max_recording_mins":4294967296})", false, "invalid value"},
      {"dictionary and vocabulary", R"({"dictionary":[],"vocabulary":[]})", false, "duplicate field `dictionary`"},
      {"duplicate raw key", R"({"hotkey":"fn","hotkey":"fn"})", false, "duplicate field `hotkey`"},
      {"number in dictionary", R"({"dictionary":["a",5]})", false,
       "data did not match any variant of untagged enum DictWordRepr"},
      {"dictionary record without word", R"({"dictionary":[{"hint":"x"}]})", false, "DictWordRepr"},
      {"three-element replacement", R"({"replacements":[["a","b","c"]]})", false, "invalid length 3"},
      {"bool as text", R"({"save_history":"true"})", false, "expected a boolean"},
      {"unknown keys ignored", R"({"colour":"blue","onboarded":true})", true, ""},
      {"positional form", R"(["local","en"])", true, ""},
      {"positional form too long", R"(["local","","auto","fn",20,[],[],true,"",false,1])", false, "invalid length 11"},
      {"not an object", R"("settings")", false, "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
    // The reason is checked only for rows meant to fail that really did fail; a row that wrongly
    // passes has already been reported by the check above.
    if (!c.ok && r.has_value() == false) {
      EXPECT_NE(r.error().message.find(c.reason_part), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST(SettingsRead, FormsAreNormalisedOnTheWayBack) {
  // Mixes the accepted shapes: vocabulary as another name for dictionary, bare strings and records
  // as words, and pairs or from/to records as replacements, with one record's keys out of order.
  auto s = read_json(R"({
    "stt_provider": "openai",
    "vocabulary": ["Kubernetes", {"word": "Quillora", "hint": "app"}],
    "replacements": [["brb", "be right back"], {"to": "thanks", "from": "thx"}],
    "hotkey": "right_option"
  })");
  ASSERT_TRUE(s) << s.error().message;
  // The legacy openai name is read as Sarvam.
  EXPECT_EQ(s->stt_provider, store::SttProvider::Sarvam);
  ASSERT_EQ(s->dictionary.size(), 2u);
  EXPECT_EQ(s->dictionary[0], (store::DictWord{"Kubernetes", "", ""}));
  EXPECT_EQ(s->dictionary[1], (store::DictWord{"Quillora", "app", ""}));
  ASSERT_EQ(s->replacements.size(), 2u);
  EXPECT_EQ(s->replacements[0], (store::Replacement{"brb", "be right back"}));
  // from and to are taken by name, not by position, so the reversed record still yields thx
  // replaced by thanks.
  EXPECT_EQ(s->replacements[1], (store::Replacement{"thx", "thanks"}));
  // Missing fields take their defaults.
  EXPECT_EQ(s->max_recording_mins, 20u);
  EXPECT_EQ(s->local_model, "auto");
}

TEST(SettingsFile, WritesByteExactPrettyJsonWithMode0600) {
  TempDir dir;
  Settings s;
  s.stt_provider = store::SttProvider::Local;
  s.stt_language = "de";
  s.local_model = "small";
  s.hotkey = store::Hotkey::RightControl;
  s.max_recording_mins = 5;
  s.dictionary = {{"Zoë \"Z\"", "name", ""}};
  s.user_name = "Ada";
  s.onboarded = true;
  // The nested folder does not exist yet, so the writer has to create the parent folder itself.
  const auto path = dir / "nested" / "settings.json";
  ASSERT_TRUE(store::write_settings_file(path, s));
  const std::string expected =
      "{\n"
      "  \"stt_provider\": \"local\",\n"
      "  \"stt_language\": \"de\",\n"
      "  \"local_model\": \"small\",\n"
      "  \"hotkey\": \"right_control\",\n"
      "  \"max_recording_mins\": 5,\n"
      "  \"dictionary\": [\n"
      "    {\n"
      "      \"word\": \"Zoë \\\"Z\\\"\",\n"
      "      \"hint\": \"name\",\n"
      "      \"category\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"replacements\": [],\n"
      "  \"save_history\": true,\n"
      "  \"user_name\": \"Ada\",\n"
      "  \"onboarded\": true\n"
      "}";
  EXPECT_EQ(testsupport::read_all(path), expected);
  EXPECT_EQ(testsupport::file_mode(path), 0600u);
  // Reading back must give an equal Settings, so the round trip loses and alters nothing.
  EXPECT_EQ(store::read_settings_file(path), s);
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(SettingsFile, UnknownLocalModelReadsAsAutoWithoutRewritingTheFile) {
  TempDir dir;
  // medium is not kept by the reader, so it becomes auto in memory while the file keeps its
  // original text.
  const std::string text = R"({"local_model":"medium","onboarded":true})";
  testsupport::write_all(dir / "settings.json", text);
  auto loaded = store::load_settings_file(dir / "settings.json");
  // parsed stays true: replacing an unknown model does not make the file count as unusable.
  EXPECT_TRUE(loaded.parsed);
  EXPECT_EQ(loaded.settings.local_model, "auto");
  EXPECT_TRUE(loaded.settings.onboarded);
  EXPECT_EQ(testsupport::read_all(dir / "settings.json"), text);
}

TEST(SettingsFile, UnusableFileIsKeptAsideBeforeTheNextWrite) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // The 7 inside dictionary makes the whole file unusable, just as in the read table.
  const std::string damaged = R"({"dictionary":["mine", 7]})";
  testsupport::write_all(path, damaged);
  EXPECT_EQ(store::read_settings_file(path), Settings{});
  EXPECT_EQ(testsupport::read_all(path), damaged);  // untouched until a write

  ASSERT_TRUE(store::write_settings_file(path, Settings{}));
  std::vector<std::filesystem::path> aside;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testsupport::read_all(aside[0]), damaged);
  // The new file holds exactly what settings_text produces for the defaults.
  EXPECT_EQ(testsupport::read_all(path), store::settings_text(Settings{}));
}

// When the unusable file cannot be renamed aside it must not be replaced
// either. A name of 232 bytes leaves room for the writer's temporary name
// (254 bytes) but not for the aside name (257), so the rename fails.
TEST(SettingsFile, AnUnusableFileThatCannotBeKeptAsideIsNotOverwritten) {
  TempDir dir;
  // 227 copies of 's' plus .json give the 232-byte name the comment above counts from.
  const auto path = dir / (std::string(227, 's') + ".json");
  const std::string damaged = R"({"dictionary":["mine", 7]})";
  testsupport::write_all(path, damaged);
  EXPECT_FALSE(store::load_settings_file(path).parsed);

  testing::internal::CaptureStderr();
  auto written = store::write_settings_file(path, Settings{});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(written);
  // The error names only the file, not its folder, and ends with the system's text for the failed
  // rename.
  EXPECT_EQ(written.error().text(), "Couldn't keep the unreadable " + path.filename().string() +
                                        " aside: File name too long");
  EXPECT_EQ(testsupport::read_all(path), damaged);
  EXPECT_NE(err.find("[settings] could not keep the unreadable " + path.filename().string() +
                     " aside, so it was not replaced: File name too long\n"),
            std::string::npos)
      << err;
  // It is tried again at the next write, and still not overwritten.
  EXPECT_FALSE(store::write_settings_file(path, Settings{}));
  EXPECT_EQ(testsupport::read_all(path), damaged);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file is left behind
}

TEST(SettingsFile, InvalidUtf8FileGivesDefaults) {
  TempDir dir;
  // Byte 0xff never occurs in valid UTF-8, so the strict parse rejects the text and load reports
  // parsed false.
  testsupport::write_all(dir / "settings.json", "{\"user_name\":\"\xff\"}");
  EXPECT_FALSE(store::load_settings_file(dir / "settings.json").parsed);
}
