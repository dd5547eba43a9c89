// The update manifest reader, version and date forms, archive entry guards,
// the UpdateInfo text and the small helpers of the installer.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "update/archive.hpp"
#include "update/installer.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/update_commands.hpp"
#include "update/updater.hpp"

namespace {

// The platform names given to parse_manifest, best first: when both entries exist the "-app" one
// is chosen, and the no-entry error quotes both names in this order.
const std::vector<std::string> kTargets{"linux-x86_64-app", "linux-x86_64"};

TEST(UpdateManifest, ReadsTheEntryForThisPlatform) {
  struct Case {
    const char* what;
    const char* manifest;
    const char* version;
    std::optional<std::string> notes;
    const char* target;
    const char* url;
  };
  // In the top-level form there is no "platforms" object, and the returned target is the empty
  // string. The offset-date case shows that a leap day, a seconds value of 60, a fraction and a
  // "+05:30" offset all pass the date check. In "vv1.2.3-beta.1+b7" only the leading v characters
  // are dropped; the prerelease and build parts are kept.
  const Case cases[] = {
      {"plain entry",
       R"({"version":"0.3.0","notes":"Faster","pub_date":"2025-01-02T03:04:05Z",
           "platforms":{"darwin-aarch64":{"url":"mac","signature":"s0"},"linux-x86_64":{"url":"lin","signature":"s1"}}})",
       "0.3.0", "Faster", "linux-x86_64", "lin"},
      {"application-folder entry first",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s"},
           "linux-x86_64-app":{"url":"app","signature":"s"}}})",
       "0.3.0", std::nullopt, "linux-x86_64-app", "app"},
      {"leading v characters skipped",
       R"({"version":"vv1.2.3-beta.1+b7","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       "1.2.3-beta.1+b7", std::nullopt, "linux-x86_64", "u"},
      {"top-level form", R"({"version":"0.3.0","url":"top","signature":"s"})", "0.3.0", std::nullopt, "", "top"},
      {"offset date", R"({"version":"0.3.0","pub_date":"2024-02-29T23:59:60.5+05:30","url":"u","signature":"s"})",
       "0.3.0", std::nullopt, "", "u"},
  };
  for (const auto& c : cases) {
    auto r = update::parse_manifest(c.manifest, kTargets);
    // ASSERT ends the whole test at the first case that fails to parse, labelled with its
    // description and the error text, so later cases go unchecked until it passes.
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->version, c.version) << c.what;
    EXPECT_EQ(r->notes, c.notes) << c.what;
    EXPECT_EQ(r->target, c.target) << c.what;
    EXPECT_EQ(r->url, c.url) << c.what;
  }
}

TEST(UpdateManifest, RefusesWhatItCannotUse) {
  struct Case {
    const char* manifest;
    const char* error;  // exact, or a leading part ending in "*"
  };
  // Errors in a platform entry, such as a missing url or signature, are reported without the
  // "could not be read" prefix. A wrong pub_date like "2023-02-29" is refused because 2023 has no
  // leap day, and only the prefix of its error is compared.
  const Case cases[] = {
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "the update manifest has no entry for this platform (`linux-x86_64-app` or `linux-x86_64`)"},
      {R"({"version":"0.3.0","pub_date":"yesterday","url":"u","signature":"s"})",
       "the update manifest could not be read: `pub_date` \"yesterday\" is not an RFC 3339 date"},
      {R"({"version":"0.3.0","pub_date":"2023-02-29T00:00:00Z","url":"u","signature":"s"})",
       "the update manifest could not be read: `pub_date`*"},
      {R"({"version":"0.3","url":"u","signature":"s"})",
       "the update manifest could not be read: `version` \"0.3\" is not a semantic version"},
      {R"({"notes":"x","url":"u","signature":"s"})", "the update manifest could not be read: missing field `version`"},
      {R"({"version":3,"url":"u","signature":"s"})", "the update manifest could not be read: `version`: invalid type*"},
      {R"({"version":"0.3.0","version":"0.4.0","url":"u","signature":"s"})",
       "the update manifest could not be read: duplicate field `version`*"},
      {R"({"version":"0.3.0","notes":7,"url":"u","signature":"s"})", "the update manifest could not be read: `notes`*"},
      {"<html>", "the update manifest could not be read: *"},
      {"[1]", "the update manifest could not be read: expected a JSON object, found sequence"},
  };
  for (const auto& c : cases) {
    auto r = update::parse_manifest(c.manifest, kTargets);
    ASSERT_FALSE(r) << c.manifest;
    const std::string want = c.error;
    // A trailing "*" makes the expected text a prefix. For example, "…`pub_date`*" loses the star
    // and then matches any error beginning "the update manifest could not be read: `pub_date`".
    if (want.ends_with('*')) {
      EXPECT_TRUE(r.error().text().starts_with(want.substr(0, want.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), want);
    }
  }
}

TEST(UpdateManifest, PlatformTargetsFallBackToThePlainEntry) {
  // platform_targets must give exactly two names, the first being the second plus "-app", in the
  // same order as kTargets. The concrete name is checked only on x86_64 builds.
  const auto t = update::platform_targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], t[1] + "-app");
#if defined(__x86_64__)
  EXPECT_EQ(t[1], "linux-x86_64");
#endif
}

TEST(UpdateManifest, SemanticVersionsAndDates) {
  // Accepted versions include an alphanumeric prerelease part such as "0A" and build metadata.
  // Refused ones cover empty text, too few or too many numbers, leading zeros in a numeric part
  // ("01.0.0", "1.0.0-01"), an empty prerelease or build part, and a space.
  for (const char* v : {"0.2.4", "1.0.0-beta.1", "1.0.0-rc.1+build.5", "10.20.30", "1.0.0-0A.is.legal"})
    EXPECT_TRUE(update::is_semantic_version(v)) << v;
  for (const char* v : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0", "a.b.c", "1.0.0-be ta"})
    EXPECT_FALSE(update::is_semantic_version(v)) << v;
  // Accepted dates include lowercase "t" and "z", a space in place of "T", a fraction, a numeric
  // offset and 2024's leap day. Refused ones are a bare date, month 13, April 31, hour 24, a
  // missing zone, an offset without a colon, a dot with no digits, and trailing text.
  for (const char* d : {"2025-01-02T03:04:05Z", "2025-01-02t03:04:05z", "2025-01-02 03:04:05.123-07:00",
                        "2024-02-29T00:00:00Z"})
    EXPECT_TRUE(update::is_rfc3339(d)) << d;
  for (const char* d : {"2025-01-02", "2025-13-02T03:04:05Z", "2025-04-31T03:04:05Z", "2025-01-02T24:00:00Z",
                        "2025-01-02T03:04:05", "2025-01-02T03:04:05+0100", "2025-01-02T03:04:05.Z",
                        "2025-01-02T03:04:05Zjunk"})
    EXPECT_FALSE(update::is_rfc3339(d)) << d;
}

TEST(UpdateInfoText, IsCompactWithVersionFirst) {
  // Appending to "x" checks that dump() yields the object text alone. It has no spaces, puts
  // "version" before "notes", and escapes the quotes and newline inside the notes.
  std::string out = "x";
  out += update::update_info_json({"0.3.0", "Line \"one\"\nTwo"}).dump();
  EXPECT_EQ(out, R"(x{"version":"0.3.0","notes":"Line \"one\"\nTwo"})");
  EXPECT_EQ(update::update_info_json({"1.0.0", ""}).dump(), R"({"version":"1.0.0","notes":""})");
}

TEST(UpdateArchiveGuards, EntryNames) {
  struct Case {
    const char* name;
    const char* safe;  // null: refused
  };
  // Leading "./" and empty or "." segments are dropped: "share//a/./b" becomes "share/a/b", and
  // "./" becomes "". Absolute names, the empty name and any name with a ".." segment are refused,
  // even "a/.." which ends at the top itself.
  const Case cases[] = {
      {"quillora", "quillora"}, {"./quillora", "quillora"}, {"./", ""}, {"share//a/./b", "share/a/b"},
      {"../evil", nullptr},     {"a/../../evil", nullptr},  {"a/..", nullptr}, {"/etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = update::safe_entry_name(c.name);
    if (c.safe) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.safe);
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
}

TEST(UpdateArchiveGuards, LinkTargets) {
  struct Case {
    const char* entry;
    const char* target;
    bool inside;
  };
  // A target is taken relative to its entry's folder. From "lib/a", "../../quillora" climbs
  // exactly to the top and is allowed, while from "lib", "../../x" climbs one level past it.
  // Absolute and empty targets are refused, and so is ".." after a named segment, even "a/../b".
  const Case cases[] = {
      {"lib/libx.so", "libx.so.1", true}, {"lib/a/link", "../../quillora", true}, {"link", ".", true},
      {"link", "..", false},              {"lib/link", "../../x", false},         {"link", "/usr/bin/sh", false},
      {"link", "a/../..", false},         {"link", "a/../b", false},              {"link", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::link_stays_inside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
}

TEST(UpdateInstaller, SplitsTheCommandLine) {
  using V = std::vector<std::string>;
  // The length argument keeps the embedded NULs. The three arguments take 15, 11 and 3 bytes, plus
  // one NUL each, for 32 in all. The final NUL closes "a b" without adding an empty argument.
  EXPECT_EQ(platform::split_command_line(std::string("/opt/q/quillora\0--autostart\0a b\0", 32)),
            (V{"/opt/q/quillora", "--autostart", "a b"}));
  // These 8 bytes show that a NUL straight after another NUL yields an empty argument, while the
  // closing NUL only ends "x".
  EXPECT_EQ(platform::split_command_line(std::string("prog\0\0x\0", 8)), (V{"prog", "", "x"}));
  EXPECT_EQ(platform::split_command_line(""), V{});
}

TEST(UpdateInstaller, RunningCopyIsThisProcess) {
  // running_copy must name the test binary itself by an absolute path. equivalent() compares the
  // files rather than their spellings, so a differently written path to the same binary still
  // matches.
  auto copy = update::running_copy();
  ASSERT_TRUE(copy) << copy.error().text();
  // The test binary this build made, and the arguments main() was given.
  const auto built = std::filesystem::path(QUILLORA_BINARY_DIR) / "tests" / "unit_core_tests";
  EXPECT_TRUE(copy->executable.is_absolute()) << copy->executable;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(copy->executable, built, ec)) << copy->executable << " vs " << built;
  auto argv = testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  // argv[0] is removed because the copy's arguments leave out the program name.
  argv.erase(argv.begin());
  EXPECT_EQ(copy->arguments, argv);
}

TEST(UpdateHttp, StatusTexts) {
  // A known code gets its reason phrase after the digits; an unknown one like 299 comes back as
  // the bare number.
  EXPECT_EQ(update::status_text(404), "404 Not Found");
  EXPECT_EQ(update::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(update::status_text(299), "299");
  // The one table of the HTTP client: the codes the cloud client names too.
  EXPECT_EQ(update::status_text(207), "207 Multi-Status");
  EXPECT_EQ(update::status_text(506), "506 Variant Also Negotiates");
}

TEST(UpdateMinisign, RefusesMalformedKeysAndSignatures) {
  // A public key file made by minisign (key id 111788B6AC25714F).
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTExNzg4QjZBQzI1NzE0RgpSV1JQY1NXc3RvZ1hFVUpoQ2hFRTF6ZkRZUF"
      "c5eFRDZ1JadDdxLytsTW91QkFHR3J4MVAyQkFLNAo=";
  // The parsed key's id must print as the 16 uppercase hex digits named in the file's own comment
  // line.
  auto k = update::parse_public_key(key);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(update::key_id_text(k->key_id), "111788B6AC25714F");

  // Text that fails base64 decoding gets a different message from text that decodes but is not in
  // minisign form. An empty signature counts as the second case, and "%%%" as the first.
  EXPECT_EQ(update::parse_public_key("not base64!").error().text(), "the update public key is not valid base64");
  // "untrusted comment: x\nRWQ=\n": a key line far too short.
  EXPECT_EQ(update::parse_public_key("dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo=").error().text(),
            "the update public key is not a minisign public key");
  EXPECT_EQ(update::parse_signature("").error().text(), "the update signature is not a minisign signature");
  EXPECT_EQ(update::parse_signature("%%%").error().text(), "the update signature is not valid base64");
}

}  // namespace
