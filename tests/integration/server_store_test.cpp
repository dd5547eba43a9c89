// quillora-server's data folder as a restart finds it: the refresh window,
// the spent tokens and the limits, and what each answer costs the disk.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "backend/service.hpp"
#include "backend/sqlite_store.hpp"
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

  size_t stored_rows(const std::string& kind) {
    svc.reset();
    auto store = backend::SqliteStore::open(dir / "data.sqlite3");
    EXPECT_TRUE(store.has_value());
    if (!store) return 0;
    auto rows = (*store)->load();
    EXPECT_TRUE(rows.has_value());
    size_t n = 0;
    if (rows)
      for (const auto& [key, value] : *rows) n += key.first == kind;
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

// A data file from before the bound, holding pairs for spent tokens no longer
// kept, opens as it was; those pairs go with the next change.
TEST_F(ServerStore, PairsOfTokensNoLongerKeptGoFromAnOlderFile) {
  const std::string first = signed_in("old@example.com");
  auto [status, pair] = refresh(first);
  ASSERT_EQ(status, 200) << pair;
  svc.reset();
  {
    auto store = backend::SqliteStore::open(dir / "data.sqlite3");
    ASSERT_TRUE(store.has_value());
    auto rows = (*store)->load();
    ASSERT_TRUE(rows.has_value());
    backend::SqliteStore::Changes extra;
    for (const auto& [key, value] : *rows)
      if (key.first == "rotations")
        for (int i = 0; i < 40; ++i) extra[{"rotations", key.second + "-" + std::to_string(i)}] = value;
    ASSERT_EQ(extra.size(), 40u);
    ASSERT_TRUE((*store)->write(*rows, *rows, extra).has_value());
  }
  ASSERT_NO_FATAL_FAILURE(open());
  clock += 5;
  auto [again, same] = refresh(first);
  ASSERT_EQ(again, 200) << same;
  EXPECT_EQ(same["refresh_token"], pair["refresh_token"]);
  auto [on, next] = refresh(pair["refresh_token"]);
  ASSERT_EQ(on, 200) << next;
  EXPECT_EQ(stored_rows("rotations"), 2u);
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

}  // namespace
