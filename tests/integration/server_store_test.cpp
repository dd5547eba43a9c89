// quillora-server's data folder as a restart finds it: the refresh window,
// the spent tokens and the limits, what each answer costs the disk, the
// older layouts it converts, and the folder's lock and modes.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "backend/crypto.hpp"
#include "backend/service.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

class ServerStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }

  // Opens the data folder again, as a restarted server does.
  void open() {
    svc.reset();
    backend::Options options;
    options.publishable_key = "sb_publishable_store-test_0123456789";
    options.issuer = "http://127.0.0.1:1";
    options.data_dir = dir.path();
    options.fast_password_hashing = true;
    options.log_mail = false;
    options.clock = [this] { return clock; };
    auto opened = backend::Service::open(options);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    svc = std::move(*opened);
  }

  std::string signed_in(const std::string& email) {
    EXPECT_TRUE(svc->create_user(email, "password1", "Ro", true).has_value());
    auto answer = svc->sign_in_answer(email);
    EXPECT_TRUE(answer.has_value());
    return answer ? (*answer)["refresh_token"].get<std::string>() : "";
  }

  std::pair<int, json> refresh(const std::string& token) {
    auto r = svc->token("refresh_token", json{{"refresh_token", token}});
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  // Rows of one table of the data file, read with the server closed.
  size_t stored_rows(const std::string& table) {
    svc.reset();
    return query_count(dir / "data.sqlite3", "SELECT count(*) FROM " + table);
  }

  static int64_t query_count(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      else
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  testsupport::TempDir dir;
  int64_t clock = 1'800'000'000;
  std::unique_ptr<backend::Service> svc;
};

// A refresh whose answer was lost when the server stopped is answered with the
// same pair after the restart, not taken for a stolen token.
TEST_F(ServerStore, TheRefreshWindowSurvivesARestart) {
  const std::string first = signed_in("ri@example.com");
  auto [status, pair] = refresh(first);
  ASSERT_EQ(status, 200) << pair;
  ASSERT_NO_FATAL_FAILURE(open());
  clock += 5;
  auto [again, same] = refresh(first);
  ASSERT_EQ(again, 200) << same;
  EXPECT_EQ(same["refresh_token"], pair["refresh_token"]);
  // Past the window the same token is reuse, also after a restart.
  ASSERT_NO_FATAL_FAILURE(open());
  clock += 20;
  auto [late, refused] = refresh(first);
  EXPECT_EQ(late, 400);
  EXPECT_EQ(refused["error_code"], "refresh_token_already_used");
}

// A session refreshed without end keeps only its latest spent tokens, and a
// token among them is still caught when it is used again.
TEST_F(ServerStore, SpentTokensAreKeptForASessionsLatestRotationsOnly) {
  std::vector<std::string> chain = {signed_in("sp@example.com")};
  for (int i = 0; i < 40; ++i) {
    auto [status, pair] = refresh(chain.back());
    ASSERT_EQ(status, 200) << pair;
    chain.push_back(pair["refresh_token"]);
    clock += 11;  // each past the window of the one before
  }
  EXPECT_LE(stored_rows("refresh_tokens"), 17u);  // 16 spent and the live one
  ASSERT_NO_FATAL_FAILURE(open());
  auto [status, refused] = refresh(chain[chain.size() - 10]);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["error_code"], "refresh_token_already_used");
  EXPECT_EQ(refresh(chain.back()).first, 400);  // the session has ended
}

// Refreshes faster than the window keep a pair only for the spent tokens the
// session still keeps, and a refresh that raced with any of those still gets
// the newest pair, also after a restart.
TEST_F(ServerStore, TheWindowKeepsPairsOnlyForTheSpentTokensKept) {
  std::vector<std::string> chain = {signed_in("fast@example.com")};
  for (int i = 0; i < 60; ++i) {
    auto [status, pair] = refresh(chain.back());
    ASSERT_EQ(status, 200) << pair;
    chain.push_back(pair["refresh_token"]);
  }
  EXPECT_LE(stored_rows("rotations"), 16u);
  EXPECT_LE(stored_rows("refresh_tokens"), 17u);
  ASSERT_NO_FATAL_FAILURE(open());
  clock += 5;
  for (size_t back : {1, 8, 16}) {
    SCOPED_TRACE(back);
    auto [status, pair] = refresh(chain[chain.size() - 1 - back]);
    ASSERT_EQ(status, 200) << pair;
    EXPECT_EQ(pair["refresh_token"], chain.back());
  }
  // A token spent longer ago is one this server no longer knows.
  auto [status, refused] = refresh(chain[chain.size() - 18]);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["error_code"], "refresh_token_not_found");
  auto [on, next] = refresh(chain.back());
  ASSERT_EQ(on, 200) << next;
  EXPECT_NE(next["refresh_token"], chain.back());
}

// A recovery costs the disk the same for an address without an account as
// for one with an account, and its limit survives a restart either way.
TEST_F(ServerStore, RecoverCommitsAlikeForKnownAndUnknownAddresses) {
  signed_in("known@example.com");
  std::vector<uint64_t> commits;
  for (const char* email : {"known@example.com", "nobody@example.com"}) {
    const uint64_t before = svc->store_commits();
    EXPECT_EQ(svc->recover(json{{"email", email}}).status, 200) << email;
    commits.push_back(svc->store_commits() - before);
  }
  EXPECT_EQ(commits[0], commits[1]);
  EXPECT_GE(commits[1], 1u);
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char* email : {"known@example.com", "nobody@example.com"})
    EXPECT_EQ(svc->recover(json{{"email", email}}).status, 429) << email;
}

// Consent pages opened and never answered are capped: the oldest gives way
// (pages of one second are alike, so the clock moves while they are opened,
// short of their lifetime).
TEST_F(ServerStore, OpenConsentPagesAreCapped) {
  auto open_page = [&] {
    auto page = svc->authorize({{"provider", "google"},
                                {"redirect_to", "http://127.0.0.1:47821/auth/callback"},
                                {"code_challenge", std::string(43, 'c')},
                                {"code_challenge_method", "s256"}});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex("name=\"flow\" value=\"([^\"]+)\""))) << page.body;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  auto answer = [&](const std::string& flow) {
    return svc->consent({{"flow", flow}, {"email", "gee@example.com"}, {"name", "Gee"}, {"action", "allow"}}).status;
  };
  const std::string oldest = open_page();
  std::string newest;
  for (int i = 0; i < 2000; ++i) {
    if (i % 10 == 0) ++clock;
    newest = open_page();
  }
  EXPECT_EQ(answer(oldest), 400);
  EXPECT_EQ(answer(newest), 303);
}

// ---- older layouts ------------------------------------------------------

// A data folder as the server before the relational store left it, in one of
// its two layouts: the JSON file of the first servers, or the JSON rows of
// data.sqlite3 (written as that server's store wrote them: one row per
// record, keyed by kind and key, with its limits and refresh-window pairs).
struct OlderFolder {
  int64_t clock = 1'800'000'000;
  std::string key = backend::random_bytes(32);
  std::string spent = "spent-refresh-token", live = "live-refresh-token";
  std::string raced_answer;  // what the spent token's first use got
  json data;

  OlderFolder() {
    auto hash = backend::hash_password("password1", true);
    EXPECT_TRUE(hash.has_value());
    raced_answer = json{{"access_token", "a"}, {"refresh_token", live}, {"token_type", "bearer"}}.dump();
    auto user = [&](const std::string& id, const std::string& email, bool confirmed, const char* name) {
      return json{{"id", id},
                  {"email", email},
                  {"password_hash", *hash},
                  {"confirmed_at", confirmed ? "2024-01-01T00:00:00Z" : ""},
                  {"created_at", "2024-01-01T00:00:00Z"},
                  {"updated_at", "2024-01-01T00:00:00Z"},
                  {"last_sign_in_at", ""},
                  {"user_metadata", {{"full_name", name}, {"email", email}, {"email_verified", confirmed}}},
                  {"providers", {"email"}},
                  {"profile", {{"full_name", name}, {"avatar_url", nullptr}}}};
    };
    data = {{"users", {user("u-ann", "ann@example.com", true, "Ann"), user("u-ben", "ben@example.com", false, "Ben")}},
            {"sessions", {{{"id", "s-1"}, {"user_id", "u-ann"}, {"created_at", "2024-01-01T00:00:00Z"}}}},
            {"refresh_tokens",
             {{{"hash", backend::sha256_hex(spent)}, {"session_id", "s-1"}, {"revoked", true}, {"revoked_at", clock - 5}},
              {{"hash", backend::sha256_hex(live)}, {"session_id", "s-1"}, {"revoked", false}, {"revoked_at", 0}}}},
            {"codes",
             {{{"email", "ben@example.com"},
               {"type", "signup"},
               {"hash", backend::sha256_hex("123456")},
               {"expires_at", clock + 3600},
               {"wrong_tries", 2}}}},
            {"flows",
             {{{"hash", backend::sha256_hex("flow-code")},
               {"user_id", "u-ann"},
               {"challenge", backend::base64url_encode(backend::sha256("the-verifier"))},
               {"expires_at", clock + 300}}}}};
  }

  void write_key(const std::filesystem::path& dir) const {
    testsupport::write_all(dir / "jwt.key", backend::base64url_encode(key));
  }

  void write_json(const std::filesystem::path& dir) const {
    write_key(dir);
    testsupport::write_all(dir / "db.json", data.dump());
  }

  void write_rows(const std::filesystem::path& dir) const {
    write_key(dir);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data.sqlite3").c_str(), &db), SQLITE_OK);
    auto exec = [&](const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE IF NOT EXISTS rows (kind TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
         " PRIMARY KEY (kind, key)) WITHOUT ROWID");
    sqlite3_stmt* put = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO rows (kind, key, value) VALUES (?, ?, ?)", -1, &put, nullptr), SQLITE_OK);
    auto row = [&](const std::string& kind, const std::string& key, const std::string& value) {
      sqlite3_reset(put);
      sqlite3_bind_text(put, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 3, value.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
    };
    for (const auto& u : data["users"]) row("users", u["id"], u.dump());
    for (const auto& x : data["sessions"]) row("sessions", x["id"], x.dump());
    for (const auto& x : data["refresh_tokens"]) row("refresh_tokens", x["hash"], x.dump());
    for (const auto& x : data["codes"])
      row("codes", x["email"].get<std::string>() + "\n" + x["type"].get<std::string>() + "\n" + x["hash"].get<std::string>(),
          x.dump());
    for (const auto& x : data["flows"]) row("flows", x["hash"], x.dump());
    // The limits and the refresh window, which only this layout kept.
    row("code_sent", "ann@example.com\nrecovery", std::to_string(clock - 10));
    row("wrong_codes", "ben@example.com", json(std::vector<int64_t>(10, clock - 100)).dump());
    const json pair = {{"successor_hash", backend::sha256_hex(live)},
                       {"answer", backend::base64url_encode(backend::seal(raced_answer, key))},
                       {"at", clock - 5}};
    row("rotations", backend::sha256_hex(spent), pair.dump());
    // Pairs an older server kept for spent tokens it no longer kept.
    for (int i = 0; i < 40; ++i) row("rotations", "gone-" + std::to_string(i), pair.dump());
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
};

// Both older layouts open with nothing lost: accounts, profiles, sessions
// and their tokens, pending codes and flows; the rows layout also keeps its
// limits and the refresh window. Converted once: a restart opens the new
// layout as it is.
TEST_F(ServerStore, OlderLayoutsAreConvertedOnceWithNothingLost) {
  for (const bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "rows of JSON in data.sqlite3" : "db.json");
    svc.reset();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    OlderFolder older;
    clock = older.clock;
    if (rows) {
      ASSERT_NO_FATAL_FAILURE(older.write_rows(dir.path()));
    } else {
      older.write_json(dir.path());
    }
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(query_count(dir / "data.sqlite3", "PRAGMA user_version"), 1);
    EXPECT_EQ(query_count(dir / "data.sqlite3", "SELECT count(*) FROM sqlite_master WHERE name = 'rows'"), 0);
    EXPECT_EQ(std::filesystem::exists(dir / "db.json"), false);

    auto pkce = svc->token("pkce", json{{"auth_code", "flow-code"}, {"code_verifier", "the-verifier"}});
    EXPECT_EQ(pkce.status, 200) << pkce.body;
    auto signed_in = svc->token("password", json{{"email", "ann@example.com"}, {"password", "password1"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string access = json::parse(signed_in.body)["access_token"];
    EXPECT_EQ(svc->profiles("Bearer " + access, {{"id", "eq.u-ann"}, {"select", "full_name"}}).body,
              R"([{"full_name":"Ann"}])");
    if (rows) {
      // The raced refresh still gets the pair its first use got; the pairs
      // of tokens no longer kept are gone. The limits hold.
      auto [status, same] = refresh(older.spent);
      ASSERT_EQ(status, 200) << same;
      EXPECT_EQ(same.dump(), older.raced_answer);
      EXPECT_EQ(svc->recover(json{{"email", "ann@example.com"}}).status, 429);
      EXPECT_EQ(svc->verify(json{{"type", "signup"}, {"email", "ben@example.com"}, {"token", "123456"}}).status, 429);
      EXPECT_EQ(stored_rows("rotations"), 1u);
      clock += 3550;  // the code is still good, the wrong tries are past
      ASSERT_NO_FATAL_FAILURE(open());
    }
    auto [on, next] = refresh(older.live);
    ASSERT_EQ(on, 200) << next;
    EXPECT_EQ(next["user"]["id"], "u-ann");
    if (!rows) {
      EXPECT_EQ(refresh(older.spent).second["error_code"], "refresh_token_already_used");
    }
    auto verified = svc->verify(json{{"type", "signup"}, {"email", "ben@example.com"}, {"token", "123456"}});
    EXPECT_EQ(verified.status, 200) << verified.body;
    // Opened again, nothing is converted twice.
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(svc->token("password", json{{"email", "ben@example.com"}, {"password", "password1"}}).status, 200);
    EXPECT_EQ(stored_rows("users"), 2u);
  }
}

// A clean stop folds the log into the file: a copy of data.sqlite3 alone
// holds every account.
TEST_F(ServerStore, AfterACleanStopTheDataFileAloneHoldsTheData) {
  signed_in("copy@example.com");
  svc.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "data.sqlite3-wal") &&
               std::filesystem::file_size(dir / "data.sqlite3-wal") > 0);
  testsupport::TempDir other;
  std::filesystem::copy_file(dir / "data.sqlite3", other / "data.sqlite3");
  EXPECT_EQ(query_count(other / "data.sqlite3", "SELECT count(*) FROM users WHERE email = 'copy@example.com'"), 1);
}

// One server per data folder: a second one is refused, naming the process
// that holds the folder; once that one has gone, the folder opens.
TEST_F(ServerStore, ASecondServiceOnTheFolderIsRefusedWithTheHoldersProcess) {
  backend::Options options;
  options.publishable_key = "k";
  options.data_dir = dir.path();
  options.fast_password_hashing = true;
  auto second = backend::Service::open(options);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().chain().find("process " + std::to_string(::getpid())), std::string::npos)
      << second.error().chain();
  svc.reset();
  auto after = backend::Service::open(options);
  EXPECT_TRUE(after.has_value()) << after.error().chain();
}

// The data folder is made the user's alone, whatever the umask.
TEST_F(ServerStore, TheDataFolderIsMadeTheUsersAlone) {
  svc.reset();
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const auto fresh = dir / ("made-" + std::to_string(mask)) / "data";
    const mode_t before = ::umask(mask);
    backend::Options options;
    options.publishable_key = "k";
    options.data_dir = fresh;
    options.fast_password_hashing = true;
    auto opened = backend::Service::open(options);
    ::umask(before);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    EXPECT_EQ(testsupport::file_mode(fresh), 0700u);
  }
}

// The outbox is never written through a symbolic link: a link to another
// file of the user leaves that file as it was, and the sign-up still works.
TEST_F(ServerStore, TheOutboxIsNotWrittenThroughALink) {
  testsupport::write_all(dir / "notes.txt", "mine\n");
  std::filesystem::create_symlink(dir / "notes.txt", dir / "outbox.txt");
  auto up = svc->signup(json{{"email", "link@example.com"}, {"password", "password1"}});
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(testsupport::read_all(dir / "notes.txt"), "mine\n");
  EXPECT_TRUE(svc->last_code("link@example.com").has_value());
}

// A sign-up of a registered address is answered like one of a new address:
// the same status and fields, one commit each, and no account's data.
TEST_F(ServerStore, SignUpAnswersARegisteredAddressLikeANewOne) {
  ASSERT_TRUE(svc->create_user("taken@example.com", "password1", "Tay", true).has_value());
  struct Seen {
    int status;
    json body;
    uint64_t commits;
  };
  std::vector<Seen> seen;
  for (const char* email : {"taken@example.com", "fresh@example.com"}) {
    const uint64_t before = svc->store_commits();
    auto r = svc->signup(json{{"email", email}, {"password", "password2"}, {"data", {{"full_name", "Who"}}}});
    seen.push_back({r.status, json::parse(r.body, nullptr, false), svc->store_commits() - before});
  }
  EXPECT_EQ(seen[0].status, seen[1].status);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[0].commits, seen[1].commits);
  ASSERT_TRUE(seen[0].body.is_object());
  for (auto& s : seen) s.body.erase("id"), s.body.erase("created_at"), s.body.erase("updated_at"), s.body.erase("email"),
                      s.body["user_metadata"].erase("email");
  EXPECT_EQ(seen[0].body, seen[1].body);
  // The registered account is as it was.
  EXPECT_EQ(svc->token("password", json{{"email", "taken@example.com"}, {"password", "password1"}}).status, 200);
  EXPECT_EQ(svc->token("password", json{{"email", "taken@example.com"}, {"password", "password2"}}).status, 400);
}

}  // namespace
