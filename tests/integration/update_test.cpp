// Updates against a loopback update server: the check and the pending
// update, the install with real minisign signatures into a temporary
// installed copy, the refusals, the progress events, the stalled download and
// the periodic check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/commands.hpp"
#include "shell/events.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "support/update_fixtures.hpp"
#include "support/update_server.hpp"
#include "update/update_commands.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TarEntry;

namespace {

// One event the sink received, copied out of its string views so it outlives the sink call.
struct Event {
  std::string target, name;
  nlohmann::json payload;
};

// What the restart hook was handed, recorded instead of restarting the test process.
struct Restart {
  fs::path executable;
  std::vector<std::string> arguments;
};

// Every file under `dir` (links as "-> target"), for "unchanged" checks.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Each path relative to `dir` maps to its content and mode, "-> target" for a link, or "dir".
  // Two snapshots are equal only if no file, link, mode or folder was added, removed or changed.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    // Tested before is_regular_file, which follows links and would record a link to a file as that
    // file's content.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = testsupport::read_all(it->path()) + " mode " + std::to_string(testsupport::file_mode(it->path()));
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

std::string random_bytes(size_t n) {
  // A fixed seed gives the same bytes, and so the same archive size, on every run. Random bytes
  // barely compress, so the archive stays large enough to arrive in many pieces.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class UpdateTest : public testing::Test {
 protected:
  // The key pairs are made once and shared by every test in the suite. key_ signs published
  // archives and is the key config() trusts; other_key_ is used only for the wrong-key case.
  static void SetUpTestSuite() {
    keys_dir_ = new testsupport::TempDir();
    key_ = new testsupport::MinisignKeyPair(testsupport::make_minisign_key(keys_dir_->path() / "good"));
    other_key_ = new testsupport::MinisignKeyPair(testsupport::make_minisign_key(keys_dir_->path() / "other"));
  }
  static void TearDownTestSuite() {
    // The key pairs go before the folder that holds their files.
    delete key_;
    delete other_key_;
    delete keys_dir_;
  }

  void SetUp() override {
    {
      // The pending update is process-wide: it is cleared under its own lock so a find from one
      // test cannot reach the next.
      std::lock_guard lk(update::PENDING_UPDATE.lock);
      update::PENDING_UPDATE.record.reset();
    }
    // Recorded under lock_, because events can arrive from other threads, such as the periodic
    // check's.
    shell::set_event_sink([this](std::string_view target, std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lk(lock_);
      events_.push_back({std::string(target), std::string(name), payload});
    });
    // Returning success lets the install finish as if the restart had happened.
    update::set_restart_hook([this](const fs::path& exe, const std::vector<std::string>& args) -> support::Result<void> {
      std::lock_guard lk(lock_);
      restarts_.push_back({exe, args});
      return {};
    });
    // The installed copy: the executable, a folder of its own, and a file
    // the update does not name (a build folder's leftovers).
    app_ = tmp_ / "app";
    fs::create_directories(app_ / "share");
    testsupport::write_all(app_ / "quillora", "#!/bin/sh\necho old\n");
    fs::permissions(app_ / "quillora", fs::perms(0755));
    testsupport::write_all(app_ / "share" / "old.txt", "old data");
    testsupport::write_all(app_ / "CMakeCache.txt", "kept");
    // downloads_empty() needs this folder to exist; each install must leave it empty again.
    fs::create_directories(tmp_ / "downloads");
  }

  void TearDown() override {
    // Unset so nothing calls into this fixture after it is destroyed.
    shell::set_event_sink(nullptr);
    update::set_restart_hook(nullptr);
  }

  // The manifest written by set_manifest names only linux-x86_64, the second target. The stall
  // timeout is scaled for slow machines and then rounded up to whole seconds.
  update::UpdaterConfig config(const std::string& current = "0.2.4") {
    update::UpdaterConfig c;
    c.endpoint = server_.manifest_url();
    c.public_key = key_->public_base64;
    c.current_version = current;
    c.targets = {"linux-x86_64-app", "linux-x86_64"};
    c.stall_timeout = std::chrono::ceil<std::chrono::seconds>(testsupport::scaled(2s));
    c.connect_timeout = 5s;
    return c;
  }

  update::InstallPlan plan() {
    // The executable and arguments that the restart must receive, the data folder where the
    // "updating" marker goes, and the folder downloads are written to.
    update::InstallPlan p;
    p.copy = {app_ / "quillora", {"--autostart", "two words"}};
    p.data_dir = tmp_ / "data";
    p.temp_dir = tmp_ / "downloads";
    return p;
  }

  static std::vector<TarEntry> good_entries() {
    // Four entries: the new executable with its execute bits, the share folder, a file, and a
    // relative link to that file.
    return {{"quillora", "#!/bin/sh\necho new\n", 0755},
            {"share", "", 0755, TarEntry::Dir},
            {"share/new.txt", "new data"},
            {"share/link.txt", "", 0644, TarEntry::Symlink, "new.txt"}};
  }

  // Writes the archive, signs it and serves it at `path`; returns the signature.
  std::string publish_archive(const std::string& path, const std::string& bytes, bool legacy = false,
                              const testsupport::MinisignKeyPair* key = nullptr) {
    // A new file number on each call, so an earlier archive is never overwritten. The trusted
    // comment passed here is the text the trusted-comment case later edits.
    const auto file = tmp_ / ("archive" + std::to_string(++archives_) + ".tar.gz");
    testsupport::write_all(file, bytes);
    const std::string sig = testsupport::minisign_sign(key ? *key : *key_, file, legacy, "timestamp:1700000000\tfile:q.tar.gz");
    testsupport::ServedFile f;
    f.body = bytes;
    // Only the archive is served; the returned signature goes into the manifest.
    server_.serve(path, std::move(f));
    return sig;
  }

  void set_manifest(const std::string& version, const std::string& path, const std::string& signature,
                    const std::string& extra = R"("notes":"Faster start",)") {
    // `extra` is spliced in before pub_date, so it must either end with a comma or be empty.
    server_.set_manifest(R"({"version":")" + version + R"(",)" + extra +
                         R"("pub_date":"2025-01-02T03:04:05Z","platforms":{"linux-x86_64":{"url":")" +
                         server_.url(path) + R"(","signature":")" + signature + R"("}}})");
  }

  // Copies out the events with this name, taken under the sink's lock.
  std::vector<Event> events(const std::string& name) {
    std::lock_guard lk(lock_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<Restart> restarts() {
    std::lock_guard lk(lock_);
    return restarts_;
  }
  // The marker is expected only once the archive has passed its signature check.
  bool marker() const { return fs::exists(tmp_ / "data" / "updating"); }
  bool downloads_empty() const { return fs::is_empty(tmp_ / "downloads"); }

  static testsupport::TempDir* keys_dir_;
  static testsupport::MinisignKeyPair* key_;
  static testsupport::MinisignKeyPair* other_key_;

  testsupport::TempDir tmp_;
  testsupport::UpdateServer server_;
  fs::path app_;
  int archives_ = 0;
  std::mutex lock_;
  std::vector<Event> events_;
  std::vector<Restart> restarts_;
};

testsupport::TempDir* UpdateTest::keys_dir_ = nullptr;
testsupport::MinisignKeyPair* UpdateTest::key_ = nullptr;
testsupport::MinisignKeyPair* UpdateTest::other_key_ = nullptr;

TEST_F(UpdateTest, CommandsAreRegisteredAsTasks) {
  // The installation waits for the whole download: off the worker threads.
  const auto table = app::make_command_table(app::system_command_services({}));
  for (auto [name, runs] : {std::pair{"check_update", support::Runs::Task}, {"install_update", support::Runs::Blocking}}) {
    const auto* cmd = table.find(name);
    ASSERT_NE(cmd, nullptr) << name;
    EXPECT_EQ(cmd->runs, runs) << name;
  }
}

// Covers a leading "v" being dropped, an equal or older version giving null, numeric order of
// pre-release parts (beta.10 is after beta.2), a release ranking above its own pre-release, and a
// pre-release of a newer version counting as newer.
TEST_F(UpdateTest, CheckAnswersNewerVersionsAndSetsTheSlot) {
  struct Case {
    const char* current;
    const char* announced;
    const char* extra;
    const char* answer;  // compact JSON
  };
  const Case cases[] = {
      {"0.2.4", "0.3.0", R"("notes":"Faster start",)", R"({"version":"0.3.0","notes":"Faster start"})"},
      {"0.2.4", "v0.2.5", "", R"({"version":"0.2.5","notes":""})"},
      {"0.2.4", "0.2.4", "", "null"},
      {"0.2.4", "0.2.3", "", "null"},
      {"0.2.4", "0.2.5-beta.1", "", R"({"version":"0.2.5-beta.1","notes":""})"},
      {"1.0.0", "1.0.0-rc.1", "", "null"},
      {"1.0.0-beta.2", "1.0.0-beta.10", "", R"({"version":"1.0.0-beta.10","notes":""})"},
      {"1.0.0-beta.10", "1.0.0-beta.2", "", "null"},
      {"1.0.0-beta.10", "1.0.0", "", R"({"version":"1.0.0","notes":""})"},
  };
  for (const auto& c : cases) {
    // An earlier find is in the slot; only a newer version keeps one there.
    set_manifest("9.9.9", "/earlier.tar.gz", "sig");
    ASSERT_TRUE(update::check_and_cache_update(config()));
    ASSERT_TRUE(update::pending_update());

    set_manifest(c.announced, "/q.tar.gz", "sig", c.extra);
    auto answer = update::check_update(config(c.current));
    ASSERT_TRUE(answer) << c.announced << ": " << answer.error().text();
    EXPECT_EQ(answer->dump(), c.answer) << c.current << " vs " << c.announced;
    auto slot = update::pending_update();
    if (std::string(c.answer) == "null") {
      EXPECT_FALSE(slot) << c.announced;
    } else {
      ASSERT_TRUE(slot) << c.announced;
      EXPECT_EQ(slot->url, server_.url("/q.tar.gz"));
      EXPECT_EQ(slot->signature, "sig");
    }
  }
  // check_update announces nothing itself; update-available events come only from the periodic
  // task.
  EXPECT_TRUE(events("update-available").empty());
  const auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().accept, "application/json");
  // rfind at position 0 returning 0 is a prefix test.
  EXPECT_EQ(seen.back().user_agent.rfind("quillora-updater/", 0), 0u) << seen.back().user_agent;
}

TEST_F(UpdateTest, AFailedCheckKeepsTheSlot) {
  // Each failing check below must leave this 0.3.0 find in the slot.
  set_manifest("0.3.0", "/q.tar.gz", "sig");
  ASSERT_TRUE(update::check_and_cache_update(config()));

  struct Case {
    std::string manifest;
    int status;
    std::string error;  // leading part
  };
  const Case cases[] = {
      {"{}", 500, "could not fetch the update manifest: the server answered 500 Internal Server Error"},
      {"not json", 200, "the update manifest could not be read: "},
      {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"signature":"s"}}})", 200,
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"u"}}})", 200,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.4.0","pub_date":"soon","url":"u","signature":"s"})", 200,
       "the update manifest could not be read: `pub_date`"},
  };
  for (const auto& c : cases) {
    server_.set_manifest(c.manifest, c.status);
    auto answer = update::check_update(config());
    ASSERT_FALSE(answer) << c.manifest;
    // Compared by prefix, because some messages go on with parser details.
    EXPECT_EQ(answer.error().text().rfind(c.error, 0), 0u) << answer.error().text();
    auto slot = update::pending_update();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->version, "0.3.0");
  }
  // Nobody listening.
  auto cfg = config();
  // An endpoint where nothing answers, so the request fails before any reply.
  cfg.endpoint = "http://127.0.0.1:1/updates/latest.json";
  auto answer = update::check_update(cfg);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text().rfind("could not reach the update server: ", 0), 0u) << answer.error().text();
  EXPECT_EQ(update::pending_update()->version, "0.3.0");
}

TEST_F(UpdateTest, InstallWhenUpToDateSaysSo) {
  // The announced version equals the current one: nothing is downloaded, announced, marked or
  // restarted.
  set_manifest("0.2.4", "/q.tar.gz", "sig");
  const auto before = snapshot(app_);
  auto answer = update::install_update(config(), plan());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Quillora is already up to date.");
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(marker());
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(snapshot(app_), before);
  EXPECT_EQ(server_.count("/q.tar.gz"), 0);
}

TEST_F(UpdateTest, InstallOfAMissingArchiveLeavesNoMarker) {
  // The archive's path is not served, so the download fails with 404. This happens before any
  // marker is written.
  set_manifest("0.3.0", "/missing.tar.gz", "sig");
  const auto before = snapshot(app_);
  auto answer = update::install_update(config(), plan());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(marker());
  EXPECT_TRUE(events("update-progress").empty());
  EXPECT_TRUE(downloads_empty());
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(snapshot(app_), before);
}

// The algorithm tag of a signature as the manifest carries it.
std::string signature_form(const std::string& base64_sig) {
  // The decoded signature's second line is itself base64; its first two bytes are the algorithm
  // tag. The test expects "Ed" for the legacy form and "ED" for the prehashed one.
  const std::string text = testsupport::base64_decode(base64_sig);
  const auto first = text.find('\n') + 1;
  return testsupport::base64_decode(text.substr(first, text.find('\n', first) - first)).substr(0, 2);
}

class UpdateSignatureForms : public UpdateTest, public testing::WithParamInterface<bool> {};

TEST_P(UpdateSignatureForms, SignedArchivesInstallAndRestart) {
  // true signs in the legacy form, false in the prehashed form.
  const bool legacy = GetParam();
  auto entries = good_entries();
  // A hard link to a regular file that was already unpacked is allowed.
  entries.push_back({"share/same.txt", "", 0644, TarEntry::Hardlink, "share/new.txt"});
  const std::string sig = publish_archive("/q.tar.gz", testsupport::make_tar_gz(entries), legacy);
  EXPECT_EQ(signature_form(sig), legacy ? "Ed" : "ED");
  set_manifest("0.3.0", "/q.tar.gz", sig);

  auto answer = update::install_update(config(), plan());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->is_null());

  EXPECT_EQ(testsupport::read_all(app_ / "quillora"), "#!/bin/sh\necho new\n");
  // 0100 is the owner's execute bit.
  EXPECT_TRUE(testsupport::file_mode(app_ / "quillora") & 0100);
  EXPECT_EQ(testsupport::read_all(app_ / "share" / "new.txt"), "new data");
  EXPECT_EQ(fs::read_symlink(app_ / "share" / "link.txt"), "new.txt");
  EXPECT_EQ(testsupport::read_all(app_ / "share" / "same.txt"), "new data");  // a hard link to a file
  EXPECT_FALSE(fs::exists(app_ / "share" / "old.txt"));  // the folder was replaced whole
  EXPECT_EQ(testsupport::read_all(app_ / "CMakeCache.txt"), "kept");
  // Nothing of the staging left beside the copy, and the download is gone.
  EXPECT_EQ(snapshot(app_).size(), 6u);
  EXPECT_TRUE(downloads_empty());
  // A successful install leaves the marker in the data folder.
  EXPECT_TRUE(marker());

  auto r = restarts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].executable, app_ / "quillora");
  // The arguments reach the restart unchanged, and "two words" stays a single argument.
  EXPECT_EQ(r[0].arguments, (std::vector<std::string>{"--autostart", "two words"}));
}

INSTANTIATE_TEST_SUITE_P(Forms, UpdateSignatureForms, testing::Bool(),
                         [](const auto& info) { return info.param ? "Legacy" : "Prehashed"; });

TEST_F(UpdateTest, RefusedArchivesLeaveTheCopyUnchanged) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    // Fault picks what is spoiled after signing: the archive bytes, the signing key, or the
    // trusted comment.
    enum Fault { None, Tamper, OtherKey, TrustedComment } fault;
    const char* error;
    // Refusals on the archive's contents come after verification and leave the marker. Signature
    // failures come before it and leave none.
    bool verified;  // got past the signature check: the marker is there
  };
  // The extra entries come after the good ones, so the executable is present and only the added
  // entry is at fault.
  auto with = [](std::vector<TarEntry> extra) {
    auto e = good_entries();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  const Case cases[] = {
      {"tampered archive", good_entries(), Case::Tamper, "the update archive does not match its signature", false},
      {"another key", good_entries(), Case::OtherKey, "the update was signed with another key", false},
      {"changed trusted comment", good_entries(), Case::TrustedComment,
       "the update signature's trusted comment does not match its signature", false},
      {"dot-dot entry", with({{"../evil", "x"}}), Case::None,
       "the update archive has an entry outside its folder: \"../evil\"", true},
      {"absolute entry", with({{"/tmp/quillora-evil", "x"}}), Case::None,
       "the update archive has an entry outside its folder: \"/tmp/quillora-evil\"", true},
      {"escaping link", with({{"share/out", "", 0644, TarEntry::Symlink, "../../.."}}), Case::None,
       "the update archive has an entry outside its folder: \"share/out\"", true},
      {"dot-dot behind a link", with({{"up", "", 0644, TarEntry::Symlink, "."}, {"up/../evil", "x"}}), Case::None,
       "the update archive has an entry outside its folder: \"up/../evil\"", true},
      {"write through a link", with({{"up", "", 0644, TarEntry::Symlink, "share"}, {"up/x", "x"}}), Case::None,
       "could not unpack \"up/x\": ", true},
      {"hard link out", with({{"share/hard", "", 0644, TarEntry::Hardlink, "../outside"}}), Case::None,
       "the update archive has an entry outside its folder: \"../outside\"", true},
      // A hard link copies whatever it names, a symbolic link included: only
      // regular files already unpacked may be named.
      {"hard link to a link", with({{"d", "", 0755, TarEntry::Dir}, {"d/up", "", 0644, TarEntry::Symlink, ".."},
                                    {"up", "", 0644, TarEntry::Hardlink, "d/up"}}), Case::None,
       "the update archive has an entry outside its folder: \"d/up\"", true},
      {"chain ending at a link", with({{"d/up", "", 0644, TarEntry::Symlink, ".."},
                                       {"d/again", "", 0644, TarEntry::Hardlink, "d/up"},
                                       {"up", "", 0644, TarEntry::Hardlink, "d/again"}}), Case::None,
       "the update archive has an entry outside its folder: \"d/up\"", true},
      {"hard link to a folder", with({{"share/dir", "", 0755, TarEntry::Dir},
                                      {"share/dir2", "", 0644, TarEntry::Hardlink, "share/dir"}}), Case::None,
       "the update archive has an entry outside its folder: \"share/dir\"", true},
      {"hard link ahead of its file", with({{"early", "", 0644, TarEntry::Hardlink, "late"}, {"late", "x"}}), Case::None,
       "the update archive has an entry outside its folder: \"late\"", true},
      {"file replaced by a link, then linked", with({{"f", "x"}, {"f", "", 0644, TarEntry::Symlink, "share"},
                                                    {"g", "", 0644, TarEntry::Hardlink, "f"}}), Case::None,
       "the update archive has an entry outside its folder: \"f\"", true},
      {"no executable", {{"share/new.txt", "new data"}}, Case::None,
       "the update archive does not hold the executable \"quillora\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared on every case so that marker() reflects this case alone.
    fs::remove_all(tmp_ / "data");
    std::string bytes = testsupport::make_tar_gz(c.entries);
    std::string sig;
    if (c.fault == Case::OtherKey) {
      sig = publish_archive("/q.tar.gz", bytes, false, other_key_);
    } else {
      sig = publish_archive("/q.tar.gz", bytes);
    }
    if (c.fault == Case::Tamper) {
      // One bit in the middle is flipped after signing, and the archive is served again, so the
      // download no longer matches the signature.
      bytes[bytes.size() / 2] ^= 0x01;
      testsupport::ServedFile f;
      f.body = bytes;
      server_.serve("/q.tar.gz", std::move(f));
    }
    if (c.fault == Case::TrustedComment) {
      std::string text = testsupport::base64_decode(sig);
      // The timestamp inside the signature's trusted comment is changed, all 20 characters of the
      // found text, and the text is encoded again. The archive signature still matches, but the
      // signature over the comment no longer does.
      const auto at = text.find("timestamp:1700000000");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, 20, "timestamp:1800000000");
      sig = testsupport::base64_encode(text);
    }
    set_manifest("0.3.0", "/q.tar.gz", sig);

    const auto before = snapshot(app_);
    auto answer = update::install_update(config(), plan());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text().rfind(c.error, 0), 0u) << answer.error().text();
    EXPECT_EQ(snapshot(app_), before);
    EXPECT_EQ(marker(), c.verified);
    // No entry may have been written outside the staging folder, whether beside the copy or at the
    // absolute path.
    EXPECT_FALSE(fs::exists(tmp_ / "evil"));
    EXPECT_FALSE(fs::exists(tmp_ / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/quillora-evil"));
    EXPECT_TRUE(downloads_empty());
    EXPECT_TRUE(restarts().empty());
  }
}

TEST_F(UpdateTest, InstallUsesThePendingUpdateWithoutCheckingAgain) {
  // The same signature is reused for the 0.4.0 announcement, but the test shows that archive is
  // never fetched.
  const std::string sig = publish_archive("/first.tar.gz", testsupport::make_tar_gz(good_entries()));
  set_manifest("0.3.0", "/first.tar.gz", sig);
  ASSERT_TRUE(update::check_and_cache_update(config()));
  set_manifest("0.4.0", "/second.tar.gz", sig);
  // Manifest requests so far, so the install can be shown to fetch no further manifest.
  const int manifest_requests = server_.count("/updates/latest.json");

  auto answer = update::install_update(config(), plan());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(server_.count("/first.tar.gz"), 1);
  EXPECT_EQ(server_.count("/second.tar.gz"), 0);
  EXPECT_EQ(server_.count("/updates/latest.json"), manifest_requests);
  // The install reads the slot but does not empty it.
  EXPECT_EQ(update::pending_update()->version, "0.3.0");  // not emptied
}

TEST_F(UpdateTest, ProgressEventsCarryTheShareReceived) {
  auto entries = good_entries();
  // 200000 random bytes make the download arrive in many pieces, each with a progress event.
  entries.push_back({"share/blob.bin", random_bytes(200000)});
  const std::string bytes = testsupport::make_tar_gz(entries);
  const std::string sig = publish_archive("/q.tar.gz", bytes);
  set_manifest("0.3.0", "/q.tar.gz", sig);

  ASSERT_TRUE(update::install_update(config(), plan()));
  const auto progress = events("update-progress");
  ASSERT_GE(progress.size(), bytes.size() / 16384);  // served in 4 KiB writes
  double last = 0;
  for (const auto& e : progress) {
    EXPECT_EQ(e.target, "main");
    ASSERT_TRUE(e.payload.is_number_float()) << e.payload.dump();
    const double share = e.payload.get<double>();
    // Shares rise strictly, each is an exact byte count divided by the archive's length, and the
    // last one is exactly 1.0.
    EXPECT_GT(share, last);
    // Each is a whole number of bytes over the archive's length.
    const double bytes_in = share * static_cast<double>(bytes.size());
    EXPECT_NEAR(bytes_in, std::round(bytes_in), 1e-6);
    last = share;
  }
  EXPECT_EQ(last, 1.0);
}

TEST_F(UpdateTest, NoProgressEventsWithoutALength) {
  const std::string bytes = testsupport::make_tar_gz(good_entries());
  const std::string sig = publish_archive("/q.tar.gz", bytes);
  testsupport::ServedFile chunked;
  chunked.body = bytes;
  // Without a length there is no total to divide by, so no share is reported, yet the install
  // still completes.
  chunked.send_length = false;
  chunked.piece = 512;
  server_.serve("/q.tar.gz", chunked);
  set_manifest("0.3.0", "/q.tar.gz", sig);

  auto answer = update::install_update(config(), plan());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(events("update-progress").empty());
  EXPECT_EQ(testsupport::read_all(app_ / "quillora"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(restarts().size(), 1u);
}

TEST_F(UpdateTest, AStalledOrOversizedDownloadEndsWithItsError) {
  auto entries = good_entries();
  entries.push_back({"share/blob.bin", random_bytes(100000)});
  const std::string bytes = testsupport::make_tar_gz(entries);
  const std::string sig = publish_archive("/q.tar.gz", bytes);
  testsupport::ServedFile stalled;
  stalled.body = bytes;
  // The server stops sending halfway through, and the stall timeout below is 1 s.
  stalled.stall_after = bytes.size() / 2;
  server_.serve("/q.tar.gz", stalled);
  set_manifest("0.3.0", "/q.tar.gz", sig);
  const auto before = snapshot(app_);

  auto cfg = config();
  cfg.stall_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto answer = update::install_update(cfg, plan());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "the update download made no progress for 1 s");
  // The download ends on the stall timeout, well before any scaled 20 s limit, and after at least
  // one progress event from the first half.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::scaled(20s));
  EXPECT_FALSE(events("update-progress").empty());
  EXPECT_FALSE(marker());
  EXPECT_TRUE(downloads_empty());
  EXPECT_EQ(snapshot(app_), before);

  testsupport::ServedFile whole;
  whole.body = bytes;
  server_.serve("/q.tar.gz", whole);
  // Served whole this time, but the limit is below the archive's size, so the download is refused
  // on size and leaves nothing behind.
  cfg.max_archive_bytes = 4096;
  answer = update::install_update(cfg, plan());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "the update download is larger than the 4096 bytes allowed");
  EXPECT_TRUE(downloads_empty());
  EXPECT_EQ(snapshot(app_), before);
}

TEST_F(UpdateTest, TheCheckTaskAnnouncesAndLogsFailures) {
  set_manifest("0.3.0", "/q.tar.gz", "sig");
  auto timer = update::start_update_checks({50ms, 100ms}, [this] { return config(); });
  // Waits up to about 5 s, 100 rounds of 50 ms, for two announcements of the same find.
  for (int i = 0; i < 100 && events("update-available").size() < 2; ++i) std::this_thread::sleep_for(50ms);
  auto seen = events("update-available");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "main");
  EXPECT_EQ(seen[0].payload, (nlohmann::json{{"version", "0.3.0"}, {"notes", "Faster start"}}));
  EXPECT_EQ(update::pending_update()->version, "0.3.0");

  // Failures of the periodic check are written to stderr, so stderr is captured while the manifest
  // answers 503 for two more checks.
  testing::internal::CaptureStderr();
  server_.set_manifest("{}", 503);
  const int before = server_.count("/updates/latest.json");
  for (int i = 0; i < 100 && server_.count("/updates/latest.json") < before + 2; ++i) std::this_thread::sleep_for(50ms);
  timer.cancel();
  // Gives a check that is still running time to finish writing before the capture ends.
  std::this_thread::sleep_for(150ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[update] check failed: could not fetch the update manifest: the server answered 503 Service "
                     "Unavailable\n"),
            std::string::npos)
      << err;
  // Failing checks leave the earlier find in the slot.
  EXPECT_EQ(update::pending_update()->version, "0.3.0");
}

TEST_F(UpdateTest, DefaultRestartExecutesTheNewFileWithTheArguments) {
  const fs::path script = tmp_ / "new-quillora";
  const fs::path out = tmp_ / "args.txt";
  // The script writes $0 and each argument, each followed by '|', so the output shows both the
  // path it was run from and how the arguments were split.
  testsupport::write_all(script, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"" + out.string() + "\"\n");
  fs::permissions(script, fs::perms(0755));
  // exec_restart replaces the running process on success, so it runs in a forked child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)update::exec_restart(script, {"--autostart", "two words"});
    // Reached only if exec_restart returned; 99 marks that failure in the exit status.
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::read_all(out), script.string() + "|--autostart|two words|");
}

}  // namespace

// The system's package under /opt: the user cannot write its folder. The
// answer sends the user to the package manager before anything is
// downloaded, marked or replaced.
TEST_F(UpdateTest, ACopyTheUserCannotWriteIsLeftToThePackageManager) {
  const std::string sig = publish_archive("/q.tar.gz", testsupport::make_tar_gz(good_entries()));
  set_manifest("0.3.0", "/q.tar.gz", sig);
  const auto before = snapshot(app_);
  // Root writes everywhere: it takes the place of another user for the call.
  struct ActAsOtherUser {
    // Permission bits do not stop root, so as root the call runs under another effective uid. Any
    // other user makes the folder read-only instead.
    bool root = ::geteuid() == 0;
    fs::path dir;
    explicit ActAsOtherUser(fs::path d) : dir(std::move(d)) {
      if (root) {
        // The switch must succeed, or the call would run as root and could write the folder.
        EXPECT_EQ(::seteuid(65534), 0);
      } else {
        fs::permissions(dir, fs::perms(0555));
      }
    }
    // Restores root, or the folder's write bit, so the fixture can clean up.
    ~ActAsOtherUser() {
      if (root) {
        EXPECT_EQ(::seteuid(0), 0);
      } else {
        fs::permissions(dir, fs::perms(0755));
      }
    }
  };
  support::Reply answer;
  {
    ActAsOtherUser other(app_);
    answer = update::install_update(config(), plan());
  }
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("installed in " + app_.string() + ", which only the system can change"),
            std::string::npos)
      << answer.error().text();
  EXPECT_NE(answer.error().text().find("package manager"), std::string::npos);
  // Refused before any download, marker or restart, and the copy is untouched.
  EXPECT_EQ(server_.count("/q.tar.gz"), 0);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(snapshot(app_), before);
}
