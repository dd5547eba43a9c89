/*
 * Tests store version parsing and ordering, then the install check that records which copy of the
 * executable is in place and decides whether a replacement calls for a reset. The Install fixture
 * builds a temporary home with an Applications folder, an executable and a data folder. check()
 * hands these to check_install, which returns true only when a reset is due, and writes
 * install.json as three lines: path, file identity and version. place_new_file swaps in a new file
 * so the identity changes, and mark_updating leaves the "updating" marker that the cases treat as
 * an in-app update.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "store/install_record.hpp"
#include "store/version.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(VersionNumbers, ParsesPiecesByTheRules) {
  struct Case {
    const char* text;
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"1.4.2", {1, 4, 2}},
      {"2.0.0-beta.1", {2, 0, 0, 1}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"+3.-1.+", {3, 0, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"1.x", {1, 0}},
  };
  // Each dot-separated piece yields its leading digits, or 0 if it has none. So "0-beta" gives 0,
  // and "2.0.0-beta.1" has four numbers. "+3" gives 3 but "-1" gives 0. An empty piece gives 0. A
  // value one past the uint64 maximum gives 0 rather than wrapping.
  for (const auto& c : cases) EXPECT_EQ(store::parse_version_numbers(c.text), c.expected) << c.text;
}

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.4", "1.4.0", -1},
      {"1.10.0", "1.9.9", 1},
      {"0.2.4", "0.2.4", 0},
      {"2.0.0-beta.1", "2.0.0", -1},
      {"2.0.0", "2.0.0-rc.1", 1},
      {"2.0.0-alpha", "2.0.0-alpha.1", -1},
      {"2.0.0-alpha.1", "2.0.0-alpha.beta", -1},
      {"2.0.0-beta.2", "2.0.0-beta.11", -1},
      {"2.0.0-rc.1", "2.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0.0-beta.1", "0.9.9", 1},
  };
  for (const auto& c : cases) {
    const int r = store::compare_versions(c.a, c.b);
    // Only the sign is compared, and each pair is also checked reversed, so the ordering must be
    // antisymmetric. Fewer numbers sort lower, so "1.4" is below "1.4.0". A prerelease sorts below
    // its release. Numeric prerelease parts compare as numbers (beta.2 below beta.11) and below
    // alphanumeric ones (alpha.1 below alpha.beta). Build metadata is ignored.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    const int back = store::compare_versions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

namespace {

// An installed copy inside a fake applications folder of a temporary home.
struct Install {
  // tmp must stay the first member, because the paths below are initialized from it in declaration
  // order.
  TempDir tmp;
  fs::path apps = tmp / "Applications";
  fs::path exe = apps / "Quillora" / "quillora";
  fs::path data = tmp / "data";

  Install() { place_new_file(); }

  // A new file at the same path: same path, new inode (made while the old
  // one still exists, so the inode cannot be reused).
  void place_new_file() {
    testsupport::write_all(fs::path(exe.string() + ".new"), "binary");
    fs::rename(exe.string() + ".new", exe);
  }

  bool check(const std::string& version, std::optional<fs::path> executable = std::nullopt,
             bool by_package = false) {
    // With no executable given, the fixture's own exe is checked. application_dirs is built from
    // the temporary home, so its Applications folder counts as an applications folder.
    store::InstallCheckInput in{data, executable ? executable : std::optional<fs::path>(exe), version,
                                store::application_dirs(tmp.path()), by_package};
    return store::check_install(in);
  }
  std::string record() { return testsupport::read_all(data / "install.json"); }
  std::string identity() { return *store::file_identity(exe); }
  void write_record(const std::string& text) { testsupport::write_all(data / "install.json", text); }
  void mark_updating() { testsupport::write_all(data / "updating", ""); }
};

}  // namespace

TEST(InstallCheck, OutsideApplicationsFoldersNothingIsTouched) {
  Install i;
  const fs::path elsewhere = i.tmp / "build" / "quillora";
  testsupport::write_all(elsewhere, "x");
  i.mark_updating();
  // A copy outside every applications folder gets false, no record is written, and even the
  // updating marker is left alone.
  EXPECT_FALSE(i.check("0.2.4", elsewhere));
  EXPECT_FALSE(fs::exists(i.data / "install.json"));
  EXPECT_TRUE(fs::exists(i.data / "updating"));
  // A folder merely starting with the same letters is not inside it.
  const fs::path lookalike = i.tmp / "ApplicationsOld" / "quillora";
  testsupport::write_all(lookalike, "x");
  // ApplicationsOld shares a prefix with Applications, so the test shows the check compares whole
  // path segments, not strings.
  EXPECT_FALSE(i.check("0.2.4", lookalike));
  EXPECT_FALSE(fs::exists(i.data / "install.json"));
}

TEST(InstallCheck, FirstStartWritesThreeLinesWithoutTrailingNewline) {
  Install i;
  EXPECT_FALSE(i.check("0.2.4"));
  // The record is exactly three lines with no trailing newline.
  EXPECT_EQ(i.record(), i.exe.string() + "\n" + i.identity() + "\n0.2.4");
}

TEST(InstallCheck, UnchangedExecutableKeepsRecordButDeletesMarker) {
  Install i;
  ASSERT_FALSE(i.check("0.2.4"));
  // This record has CRLF line ends and a different version text. Since the path and identity still
  // match, the record stays byte for byte and only the marker is removed.
  i.write_record(i.exe.string() + "\r\n" + i.identity() + "\r\nold-version-text");
  i.mark_updating();
  EXPECT_FALSE(i.check("0.2.4"));
  EXPECT_FALSE(fs::exists(i.data / "updating"));
  EXPECT_EQ(i.record(), i.exe.string() + "\r\n" + i.identity() + "\r\nold-version-text");
}

TEST(InstallCheck, ReplacementCases) {
  struct Case {
    const char* name;
    const char* old_version;
    const char* new_version;
    bool updater_marker;
    bool reset;
    bool by_package = false;
  };
  // A reset happens only when the file changed by hand, without the marker, to a version not newer
  // than the recorded one; "1.4" after "1.4.0" counts as older. A package manager's replacement
  // never resets. In every case the record ends up holding the new version.
  const Case cases[] = {
      {"same version by hand", "0.2.4", "0.2.4", false, true},
      {"older version by hand", "0.3.0", "0.2.4", false, true},
      {"newer version by hand", "0.2.4", "0.3.0", false, false},
      {"in-app update, even same version", "0.2.4", "0.2.4", true, false},
      {"1.4 over 1.4.0", "1.4.0", "1.4", false, true},
      {"release over its beta", "2.0.0-beta.1", "2.0.0", false, false},
      {"beta over its release", "2.0.0", "2.0.0-beta.1", false, true},
      {"package reinstalled by its package manager", "0.2.4", "0.2.4", false, false, true},
      {"package downgraded by its package manager", "0.3.0", "0.2.4", false, false, true},
  };
  for (const auto& c : cases) {
    Install i;
    ASSERT_FALSE(i.check(c.old_version, std::nullopt, c.by_package)) << c.name;
    // A new inode at the same path gives a new identity, so the second check sees a replacement.
    i.place_new_file();
    if (c.updater_marker) i.mark_updating();
    EXPECT_EQ(i.check(c.new_version, std::nullopt, c.by_package), c.reset) << c.name;
    EXPECT_EQ(i.record(), i.exe.string() + "\n" + i.identity() + "\n" + c.new_version) << c.name;
  }
}

TEST(InstallCheck, OtherCopyStillInstalledIsNoReinstall) {
  Install i;
  const fs::path other = i.apps / "Old" / "quillora";
  testsupport::write_all(other, "old binary");
  // The record names a different copy that still exists, so the check rewrites the record to this
  // copy without a reset.
  i.write_record(other.string() + "\n" + *store::file_identity(other) + "\n0.2.4");
  EXPECT_FALSE(i.check("0.2.4"));
  EXPECT_EQ(i.record(), i.exe.string() + "\n" + i.identity() + "\n0.2.4");
}

TEST(InstallCheck, OneLineRecordIsRewrittenWithoutReset) {
  Install i;
  // A record holding only the path lacks identity and version. It is completed in place instead of
  // being taken as a replacement.
  i.write_record(i.exe.string());
  EXPECT_FALSE(i.check("0.2.4"));
  EXPECT_EQ(i.record(), i.exe.string() + "\n" + i.identity() + "\n0.2.4");
}

TEST(InstallCheck, ARecordThatIsAFifoOrALinkIsReplacedNeverWrittenThrough) {
  {
    Install i;
    fs::create_directories(i.data);
    ASSERT_EQ(::mkfifo((i.data / "install.json").c_str(), 0600), 0);
    // The check runs on another thread, so a write that blocks on the FIFO shows up as a timeout
    // rather than a hung test. scaled() adjusts the 20 s limit.
    auto done = std::async(std::launch::async, [&] { return i.check("0.2.4"); });
    if (done.wait_for(testsupport::scaled(20s)) != std::future_status::ready) {
      // A writer blocked on the FIFO is released by a reader.
      const int fd = ::open((i.data / "install.json").c_str(), O_RDONLY | O_NONBLOCK);
      done.wait();
      ::close(fd);
      FAIL() << "the check waited on a FIFO";
    }
    EXPECT_FALSE(done.get());
    // symlink_status looks at the path itself, so a FIFO or a link left in place would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(i.data / "install.json")));
    EXPECT_EQ(i.record(), i.exe.string() + "\n" + i.identity() + "\n0.2.4");
  }
  {
    Install i;
    const fs::path elsewhere = i.tmp / "notes.txt";
    testsupport::write_all(elsewhere, "the user's own file");
    fs::create_directories(i.data);
    // The record path is a link to a user's file. The check must replace the link rather than
    // write through it, and the file's text must stay unchanged.
    fs::create_symlink(elsewhere, i.data / "install.json");
    EXPECT_FALSE(i.check("0.2.4"));
    EXPECT_EQ(testsupport::read_all(elsewhere), "the user's own file");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(i.data / "install.json")));
    EXPECT_EQ(i.record(), i.exe.string() + "\n" + i.identity() + "\n0.2.4");
  }
}

TEST(InstallCheck, ResetRemovesModelsAndSession) {
  Install i;
  testsupport::write_all(i.data / "models" / "ggml-base.bin", "m");
  testsupport::write_all(i.data / "auth.json", "{}");
  testsupport::write_all(i.data / "settings.json", "{}");
  // The reset removes the models folder and auth.json but keeps settings.json.
  store::reset_after_reinstall(i.data);
  EXPECT_FALSE(fs::exists(i.data / "models"));
  EXPECT_FALSE(fs::exists(i.data / "auth.json"));
  EXPECT_TRUE(fs::exists(i.data / "settings.json"));
}
