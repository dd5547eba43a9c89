// The e-mail account commands through the application's command table,
// against the fake back end.
#include <gtest/gtest.h>

#include "account/email_commands.hpp"
#include "account_fixture.hpp"

namespace {

using accounttest::AccountTest;
using namespace std::chrono_literals;
using accounttest::run_command;
using nlohmann::json;
using testsupport::ScriptedAnswer;

// Success maps to "(no error)" and never calls error() on a value, so comparing against an
// expected error text fails with a readable message instead.
std::string error_of(const support::Answer& a) { return a ? std::string("(no error)") : a.error(); }

TEST_F(AccountTest, SignUpConfirmSignOutSignInAndReset) {
  auto up = run_command("sign_up", {{"email", " Nia@Example.com"}, {"password", "first password"}, {"name", " Nia "}});
  ASSERT_TRUE(up.has_value()) << error_of(up);
  // Until the code is confirmed, sign-up answers with no user and needs_code true. It writes no
  // auth file.
  EXPECT_EQ(up->dump(), R"({"configured":true,"user":null,"needs_code":true})");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));

  // last_code reads the code the fake back end recorded as e-mailed to that address. For a
  // six-digit code such as 123456, the next step sends "123 456".
  auto code = fb.last_code("nia@example.com");
  ASSERT_TRUE(code);
  // Typed as two groups with a blank.
  auto confirmed =
      run_command("confirm_email", {{"email", "nia@example.com"}, {"code", code->substr(0, 3) + " " + code->substr(3)}});
  ASSERT_TRUE(confirmed.has_value()) << error_of(confirmed);
  // Confirming the code signs the user in, so the answer carries the user and the auth file
  // appears.
  EXPECT_EQ((*confirmed)["user"]["email"], "nia@example.com");
  EXPECT_EQ((*confirmed)["user"]["name"], "Nia");
  EXPECT_TRUE(std::filesystem::exists(auth_file()));

  auto out = run_command("sign_out");
  ASSERT_TRUE(out.has_value());
  // The sign-out answer has no needs_code key, and the auth file is removed.
  EXPECT_EQ(out->dump(), R"({"configured":true,"user":null})");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));

  auto in = run_command("sign_in", {{"email", "nia@example.com"}, {"password", "first password"}});
  ASSERT_TRUE(in.has_value()) << error_of(in);
  // A confirmed account signs in directly, so needs_code is false rather than absent.
  EXPECT_EQ((*in)["needs_code"], false);
  EXPECT_EQ((*in)["user"]["email"], "nia@example.com");
  auto status = run_command("auth_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["user"]["name"], "Nia");

  ASSERT_TRUE(run_command("sign_out").has_value());
  // The capitalised local part still reaches the same account, and the answer is JSON null.
  auto forgot = run_command("forgot_password", {{"email", "NIA@example.com"}});
  ASSERT_TRUE(forgot.has_value()) << error_of(forgot);
  EXPECT_TRUE(forgot->is_null());
  auto reset_code = fb.last_code("nia@example.com");
  // The reset must have produced a newly recorded code that differs from the confirmation code.
  ASSERT_TRUE(reset_code && *reset_code != *code);
  // Here the two groups are joined by a hyphen, and the command must still accept the code.
  auto reset = run_command("reset_password", {{"email", "nia@example.com"},
                                              {"code", reset_code->substr(0, 3) + "-" + reset_code->substr(3)},
                                              {"password", "second password"}});
  ASSERT_TRUE(reset.has_value()) << error_of(reset);
  EXPECT_EQ((*reset)["user"]["email"], "nia@example.com");
  // A successful reset signs the user in and writes the auth file.
  EXPECT_TRUE(std::filesystem::exists(auth_file()));
  ASSERT_TRUE(run_command("sign_out").has_value());

  auto old = run_command("sign_in", {{"email", "nia@example.com"}, {"password", "first password"}});
  // After the reset, the first password is refused with the same text as any wrong credentials.
  EXPECT_EQ(error_of(old), "Wrong email or password.");
  auto fresh = run_command("sign_in", {{"email", "nia@example.com"}, {"password", "second password"}});
  EXPECT_TRUE(fresh.has_value()) << error_of(fresh);
}

// Every case must fail on local validation, which is checked by the request count at the end.
TEST_F(AccountTest, LocalChecksComeFirstAndSendNothing) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // The first case has both a bad address and a short password and expects the address error, so
  // sign_up checks the address first. The reset_password cases show the reverse order.
  const Case cases[] = {
      {"sign_up", {{"email", "nope"}, {"password", "short"}, {"name", ""}}, "Enter a valid email address."},
      {"sign_up", {{"email", "a@b.co"}, {"password", "7 chars"}, {"name", ""}},
       "Use at least 8 characters for your password."},
      {"sign_in", {{"email", "a@.b.co"}, {"password", ""}}, "Enter a valid email address."},
      {"sign_in", {{"email", "a@b.co"}, {"password", ""}}, "Enter your password."},
      {"confirm_email", {{"email", "a@b.co."}, {"code", "1"}}, "Enter a valid email address."},
      {"confirm_email", {{"email", "a@b.co"}, {"code", "12345"}}, "Enter the code from the email."},
      {"resend_code", {{"email", "a b@c.de"}}, "Enter a valid email address."},
      {"forgot_password", {{"email", "@b.co"}}, "Enter a valid email address."},
      // The password comes first here.
      {"reset_password", {{"email", "nope"}, {"code", "x"}, {"password", "short"}},
       "Use at least 8 characters for your password."},
      {"reset_password", {{"email", "nope"}, {"code", "x"}, {"password", "long enough"}}, "Enter a valid email address."},
      {"reset_password", {{"email", "a@b.co"}, {"code", "12a456"}, {"password", "long enough"}},
       "Enter the code from the email."},
      {"sign_up", {{"email", "a@b.co"}, {"password", "x"}}, "invalid args `name` for command `sign_up`: command sign_up missing required key name"},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.command, c.args);
    // The missing-key case is not compared to its literal text. It is compared to the text
    // support::missing_key_text builds from the command and key names.
    if (std::string(c.error).starts_with("invalid args")) {
      EXPECT_EQ(error_of(r), support::missing_key_text(c.command, "name")) << c.command;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.command << " " << c.args.dump();
    }
  }
  // Not one case reached the fake back end.
  EXPECT_EQ(fb.requests().size(), 0u);
}

TEST_F(AccountTest, PasswordLengthCountsCharacters) {
  // Eight characters, nine bytes.
  auto up = account::sign_up(client, be, "ana@example.com", "passw\u00F6rd", "");
  EXPECT_TRUE(up.has_value()) << (up ? "" : up.error().text());
  // sign_in leaves the length to the service.
  fb.create_user("bo@example.com", "password1", "Bo");
  // "7 chars" is seven characters, below the sign-up minimum of eight. Sign-in still sends it, and
  // the service's refusal is what the user sees.
  auto in = account::sign_in(client, be, "bo@example.com", "7 chars");
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().text(), "Wrong email or password.");
  // Exactly one password-grant request was made for the short password.
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=password"), 1u);
}

// The service answers a registered address as a new one (so that sign-up
// does not tell which addresses have accounts): the window asks for a code,
// and the account keeps its password.
TEST_F(AccountTest, SignUpOfAnExistingAccount) {
  fb.create_user("ada@example.com", "password1", "Ada");
  auto r = account::sign_up(client, be, "ada@example.com", "password2", "A");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->needs_code);
  // The second sign-up did not replace the password. Only password1 still signs in.
  EXPECT_FALSE(account::sign_in(client, be, "ada@example.com", "password2").has_value());
  EXPECT_TRUE(account::sign_in(client, be, "ada@example.com", "password1").has_value());
}

// Ada is signed in and stored. A sign-up for another address then answers needs_code with Ada
// still as the user.
TEST_F(AccountTest, SignUpAnswersTheStoredUserWhileACodeIsPending) {
  fb.create_user("ada@example.com", "password1", "Ada");
  sign_in_as("ada@example.com");
  auto r = account::sign_up(client, be, "new@example.com", "password2", "New");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->needs_code);
  ASSERT_TRUE(r->user);
  EXPECT_EQ(r->user->email, "ada@example.com");
}

TEST_F(AccountTest, SignUpThatSignsInAtOnce) {
  // A service without e-mail confirmation answers with tokens straight away.
  auto bo = fb.create_user("bo@example.com", "password1", "Bo");
  // The fake's sign-up endpoint is scripted to answer with a full sign-in body, as a service
  // without confirmation would.
  fb.script("POST", "/auth/v1/signup", {.body = fb.sign_in_answer("bo@example.com").dump()});
  auto r = account::sign_up(client, be, "bo@example.com", "password1", "Bo");
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_FALSE(r->needs_code);
  ASSERT_TRUE(r->user);
  // The returned user is the one created in the fake, and the session is saved at once.
  EXPECT_EQ(r->user->id, bo.id);
  EXPECT_TRUE(std::filesystem::exists(auth_file()));
}

TEST_F(AccountTest, SignInOfAnUnconfirmedAccountAsksForTheCode) {
  // The account exists, but its address is unconfirmed.
  fb.create_user("uma@example.com", "password1", "Uma", /*confirmed=*/false);
  auto r = run_command("sign_in", {{"email", "uma@example.com"}, {"password", "password1"}});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  // This is the same shape sign_up returns, so the window can show the code prompt.
  EXPECT_EQ(r->dump(), R"({"configured":true,"user":null,"needs_code":true})");
  EXPECT_EQ(fb.count("POST", "/auth/v1/resend"), 1u);
  EXPECT_TRUE(fb.last_code("uma@example.com"));
  const auto reqs = fb.requests();
  // The last request is the resend for a signup code, sent after the password request found the
  // account unconfirmed.
  EXPECT_EQ(reqs.back().body, R"({"email":"uma@example.com","type":"signup"})");

  // Also when the new code cannot be sent.
  fb.script("POST", "/auth/v1/resend", {.status = 429, .body = R"({"error_code":"over_email_send_rate_limit"})"});
  auto again = run_command("sign_in", {{"email", "uma@example.com"}, {"password", "password1"}});
  ASSERT_TRUE(again.has_value()) << error_of(again);
  EXPECT_EQ((*again)["needs_code"], true);

  // But a wrong password is still wrong.
  auto wrong = run_command("sign_in", {{"email", "uma@example.com"}, {"password", "password2"}});
  EXPECT_EQ(error_of(wrong), "Wrong email or password.");
}

TEST_F(AccountTest, ResendCodeSendsANewCode) {
  auto up = account::sign_up(client, be, "nia@example.com", "password1", "Nia");
  ASSERT_TRUE(up.has_value());
  const auto first = fb.last_code("nia@example.com");
  // At once, the service refuses a second code for the address.
  EXPECT_EQ(error_of(run_command("resend_code", {{"email", "nia@example.com"}})),
            "Too many emails sent. Wait a minute, then try again.");
  // The fake clock moves 61 seconds forward, past the minute the message asks the user to wait.
  fb.advance_clock(61s);
  auto r = run_command("resend_code", {{"email", "nia@example.com"}});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_TRUE(r->is_null());
  const auto second = fb.last_code("nia@example.com");
  ASSERT_TRUE(first && second);
  // The older code no longer works; the newer one does (codes may repeat by chance).
  if (*first != *second) {
    EXPECT_EQ(error_of(run_command("confirm_email", {{"email", "nia@example.com"}, {"code", *first}})),
              "That code is wrong or has expired. Check the latest email, or send a new code.");
  }
  EXPECT_TRUE(run_command("confirm_email", {{"email", "nia@example.com"}, {"code", *second}}).has_value());
}

TEST_F(AccountTest, ResetWithARejectedCodeSendsNoNewPassword) {
  fb.create_user("ada@example.com", "password1", "Ada");
  ASSERT_TRUE(account::forgot_password(client, be, "ada@example.com").has_value());
  const auto code = *fb.last_code("ada@example.com");
  // The chosen value is a six-digit code guaranteed to differ from the real one.
  const std::string wrong = code == "999999" ? "111111" : "999999";
  auto r = account::reset_password(client, be, "ada@example.com", wrong, "new password");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "That code is wrong or has expired. Check the latest email, or send a new code.");
  // A rejected code stops the reset before any password update request is made, and nothing is
  // stored.
  EXPECT_EQ(fb.count("PUT", "/auth/v1/user"), 0u);
  EXPECT_FALSE(stored());
}

TEST_F(AccountTest, ResetWhoseNewPasswordIsRefusedIsNotASuccess) {
  fb.create_user("ada@example.com", "password1", "Ada");
  ASSERT_TRUE(account::forgot_password(client, be, "ada@example.com").has_value());
  // The new password equals the old one, so the service refuses the update after the code was
  // accepted.
  auto r = account::reset_password(client, be, "ada@example.com", *fb.last_code("ada@example.com"), "password1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Your new password must be different from your old one.");
  const auto reqs = fb.requests();
  // Exactly one password update was attempted. Its body holds only the password, and it carries a
  // bearer token obtained from the code.
  ASSERT_EQ(fb.count("PUT", "/auth/v1/user"), 1u);
  EXPECT_EQ(reqs.back().body, R"({"password":"password1"})");
  EXPECT_TRUE(reqs.back().headers.find("Authorization")->second.starts_with("Bearer ey"));
}

TEST_F(AccountTest, SignOutOfflineStillSignsOut) {
  fb.create_user("ada@example.com", "password1", "Ada");
  sign_in_as("ada@example.com");
  // The back end cannot be reached, yet the local session is still cleared.
  auto r = account::sign_out(client, accounttest::unreachable_backend());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->user);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  // And with no session, nothing is sent.
  fb.clear_requests();
  ASSERT_TRUE(run_command("sign_out").has_value());
  EXPECT_EQ(fb.requests().size(), 0u);
}

TEST_F(AccountTest, StatusReportsTheStoredUserOffline) {
  fb.create_user("ada@example.com", "password1", "Ada");
  // The access token gets a short life, and then the back end is made unreachable. Status must
  // still report the stored user and keep the auth file.
  fb.set_access_token_ttl(std::chrono::seconds(30));
  sign_in_as("ada@example.com");
  // set_backend swaps the back end that the command table's commands use.
  account::set_backend(accounttest::unreachable_backend());
  auto r = run_command("auth_status");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["user"]["email"], "ada@example.com");
  EXPECT_TRUE(std::filesystem::exists(auth_file()));
}

}  // namespace
