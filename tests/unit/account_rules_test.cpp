// Pure rules of the accounts subsystem: the error-message table, the input
// checks, the session record and its file, and the Google sign-in's pieces.
#include <gtest/gtest.h>

#include <string>

#include "account/backend_request.hpp"
#include "account/email_commands.hpp"
#include "account/google_sign_in.hpp"
#include "account/session.hpp"
#include "support/json.hpp"

namespace {

using nlohmann::json;

// The cases fix how the code is chosen: a string "error_code" wins, a non-string one is skipped in
// favour of "error", and a body with neither gives an empty code.
TEST(AuthErrorTable, CodeAndMessageFromTheServiceAnswer) {
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  };
  // Known codes map to fixed sentences. "invalid_grant" becomes the wrong-password sentence only
  // when its description contains "credentials". "weak_password" appends the server's msg with
  // trailing blanks trimmed. A msg reading "Error sending confirmation email" gets the can't-send
  // sentence even without a code, while the cut-off "Error sendin" passes through. Unknown codes
  // keep a string msg, error_description or message, skipping non-strings; with no such text, and
  // for bodies that aren't objects, the generic sentence is used.
  const Case cases[] = {
      {R"({"error_code":"email_address_not_authorized","msg":"x"})", "email_address_not_authorized",
       "Quillora can't email this address yet: email sending (SMTP) isn't set up in Supabase. See "
       "docs/13-accounts-and-sign-in.md."},
      {R"({"error_code":"email_exists"})", "email_exists", "An account with this email already exists. Sign in instead."},
      {R"({"error_code":"user_already_exists","msg":"User already registered"})", "user_already_exists",
       "An account with this email already exists. Sign in instead."},
      {R"({"error_code":"signup_disabled"})", "signup_disabled", "New accounts can't be created right now."},
      {R"({"error_code":"email_address_invalid"})", "email_address_invalid", "That email address doesn't look right."},
      {R"({"error_code":"otp_expired","msg":"Token has expired or is invalid"})", "otp_expired",
       "That code is wrong or has expired. Check the latest email, or send a new code."},
      {R"({"error_code":"user_banned"})", "user_banned", "This account has been blocked."},
      {R"({"error_code":"invalid_credentials","msg":"anything at all"})", "invalid_credentials",
       "Wrong email or password."},
      {R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "invalid_grant",
       "Wrong email or password."},
      {R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})", "invalid_grant",
       "Invalid Refresh Token"},
      // The substring test is case-sensitive.
      {R"({"error":"invalid_grant","error_description":"Bad Credentials"})", "invalid_grant", "Bad Credentials"},
      {R"({"error_code":"weak_password","msg":""})", "weak_password", "Choose a stronger password."},
      {R"({"error_code":"weak_password"})", "weak_password", "Choose a stronger password."},
      {R"({"error_code":"weak_password","msg":"Password should contain a digit.  "})", "weak_password",
       "Choose a stronger password. Password should contain a digit."},
      {R"({"error_code":"same_password"})", "same_password", "Your new password must be different from your old one."},
      {R"({"error_code":"over_request_rate_limit"})", "over_request_rate_limit",
       "Too many attempts. Wait a minute, then try again."},
      {R"({"error_code":"over_email_send_rate_limit"})", "over_email_send_rate_limit",
       "Too many emails sent. Wait a minute, then try again."},
      {R"({"error_code":"email_not_confirmed"})", "email_not_confirmed",
       "Confirm your email first: enter the code we sent you."},
      {R"({"msg":"Error sending confirmation email"})", "",
       "Quillora couldn't send the email right now. Try again in a few minutes."},
      {R"({"error_code":"unexpected_failure","msg":"Error sendin"})", "unexpected_failure", "Error sendin"},
      {R"({"error_code":"something_new","msg":"A new thing happened."})", "something_new", "A new thing happened."},
      {R"({"error_code":"something_new"})", "something_new", "Something went wrong. Try again."},
      // A number where a text belongs is passed over.
      {R"({"error_code":401,"error":"otp_expired"})", "otp_expired",
       "That code is wrong or has expired. Check the latest email, or send a new code."},
      {R"({"msg":5,"error_description":"From the description","message":"From the message"})", "",
       "From the description"},
      {R"({"msg":null,"message":"From the message"})", "", "From the message"},
      {R"("a string")", "", "Something went wrong. Try again."},
      {R"([1,2])", "", "Something went wrong. Try again."},
      {R"(null)", "", "Something went wrong. Try again."},
  };
  // text() must equal message in every case, and debug() is checked once for its exact format.
  for (const auto& c : cases) {
    const auto e = account::auth_error_from_body(json::parse(c.body));
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.text(), c.message);
  }
  EXPECT_EQ(account::AuthError({"otp_expired", "m"}).debug(), R"(AuthError { code: "otp_expired", message: "m" })");
}

// contains_credentials is a plain case-sensitive substring search for "credentials": "credential"
// is one letter short and the empty string contains nothing.
TEST(AuthErrorTable, ContainsCredentialsIsExactAndCaseSensitive) {
  EXPECT_TRUE(account::contains_credentials("Invalid login credentials"));
  EXPECT_TRUE(account::contains_credentials("credentials"));
  EXPECT_FALSE(account::contains_credentials("Credentials"));
  EXPECT_FALSE(account::contains_credentials("credential"));
  EXPECT_FALSE(account::contains_credentials(""));
}

TEST(AccountInput, EmailCheck) {
  struct Case {
    const char* input;
    const char* normalised;  // null: refused
  };
  // The rules the cases pin: after trimming and lower-casing there must be a non-empty part before
  // the first @, and the part after it must contain a dot, may not start or end with a dot, and
  // may hold no blank of any kind, including the em space.
  const Case cases[] = {
      {"  Ada@Example.COM \t", "ada@example.com"},
      {"\u00A0bob@example.org\u3000", "bob@example.org"},  // Unicode blanks are trimmed
      {"\u00C9MILE@EXAMPLE.FR", "\u00E9mile@example.fr"},  // full Unicode lower-casing
      {"\u03A3@EXAMPLE.GR", "\u03C3@example.gr"},        // a sigma after no letter is not word-final
      {"a@b@c.d", "a@b@c.d"},                               // only the first @ is examined
      {"a.b+c@mail.example.com", "a.b+c@mail.example.com"},
      {"ada.example.com", nullptr},
      {"@example.com", nullptr},
      {"ada@example", nullptr},
      {"ada@.example.com", nullptr},
      {"ada@example.com.", nullptr},
      {"ada @example.com", nullptr},
      {"ada@exa\u2003mple.com", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  // Every refusal carries the same text, so the page cannot tell which rule failed.
  for (const auto& c : cases) {
    auto r = account::validate_email(c.input);
    if (c.normalised) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, c.normalised);
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().text(), "Enter a valid email address.");
    }
  }
}

TEST(AccountInput, CodeCheck) {
  struct Case {
    const char* input;
    const char* cleaned;
  };
  // validate_code drops spaces and hyphens anywhere, then needs 6 to 10 ASCII digits: "12345" has
  // 5 and "12345678901" has 11, so both fail.
  const Case cases[] = {
      {"123456", "123456"},       {"123 456", "123456"},        {"123-456", "123456"},
      {" 12 34-56 ", "123456"},   {"1234567890", "1234567890"}, {"12345", nullptr},
      {"12345678901", nullptr},   {"12345a", nullptr},          {"", nullptr},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", nullptr},  // digits, but not ASCII ones
  };
  for (const auto& c : cases) {
    auto r = account::validate_code(c.input);
    if (c.cleaned) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, c.cleaned);
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().text(), "Enter the code from the email.");
    }
  }
}

// The name holds a double quote and a non-ASCII letter so the file test covers escaping; the same
// record is reused by the status tests.
account::Session sample_session() {
  return account::Session{"acc.tok", "ref", 1700000000,
                          account::User{"u-1", "ada@example.com", "Ada \"A\" L\u00F6w", "https://x/a.png",
                                        "2024-01-02T03:04:05Z"}};
}

TEST(SessionFile, BytesAndKeyOrder) {
  const std::string expected =
      "{\n"
      "  \"access_token\": \"acc.tok\",\n"
      "  \"refresh_token\": \"ref\",\n"
      "  \"expires_at\": 1700000000,\n"
      "  \"user\": {\n"
      "    \"id\": \"u-1\",\n"
      "    \"email\": \"ada@example.com\",\n"
      "    \"name\": \"Ada \\\"A\\\" L\u00F6w\",\n"
      "    \"avatar_url\": \"https://x/a.png\",\n"
      "    \"created_at\": \"2024-01-02T03:04:05Z\"\n"
      "  }\n"
      "}";
  // The writer uses two-space indentation, a fixed key order and no trailing newline, escapes the
  // quotes but keeps the non-ASCII letter as raw UTF-8; reading that text back must give an equal
  // Session, so both directions are checked.
  EXPECT_EQ(account::session_file_text(sample_session()), expected);
  auto back = account::read_session_file(expected);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, sample_session());
}

TEST(SessionFile, ReadRules) {
  const std::string user = R"("user":{"id":"i","email":"e","name":"n","avatar_url":"a","created_at":"c"})";
  struct Case {
    std::string text;
    bool holds_session;
  };
  // Unknown extra members are accepted, but every session and user member must be present with its
  // type: expires_at must be a non-negative integer (-5 and 5.5 fail), the tokens and user fields
  // must be strings (a null email fails), a key given twice is refused, and empty, truncated or
  // non-object text fails.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,)" + user + "}", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"extra":[1],)" + user + "}", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":-5,)" + user + "}", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5.5,)" + user + "}", false},
      {R"({"access_token":"a","refresh_token":"r",)" + user + "}", false},
      {R"({"access_token":"a","expires_at":5,)" + user + "}", false},
      {R"({"access_token":1,"refresh_token":"r","expires_at":5,)" + user + "}", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"user":{"id":"i","email":"e","name":"n","avatar_url":"a"}})",
       false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"user":{"id":"i","email":null,"name":"n","avatar_url":"a","created_at":"c"}})",
       false},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5,)" + user + "}", false},
      {"[]", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::read_session_file(c.text).has_value(), c.holds_session) << c.text;
}

// One nesting limit for every document read from the network or disk: the
// settings, history and session files and the service's answers alike.
TEST(JsonDepth, DocumentsNestedBeyondTheLimitAreRefused) {
  // nested(3, "[", "]") builds "[[[1]]]": depth opening tokens around one value, so depth counts
  // container levels.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const int limit = support::kMaxJsonDepth;
  struct Case {
    std::string text;
    bool readable;
  };
  // Exactly limit levels are read and limit + 1 are not, for arrays and objects alike; the
  // million-bracket document must come back as a refusal.
  const Case cases[] = {
      {nested(limit, "[", "]"), true},
      {nested(limit + 1, "[", "]"), false},
      {nested(limit, R"({"a":)", "}"), true},
      {nested(limit + 1, R"({"a":)", "}"), false},
      {nested(limit / 2, "[", "]") + "x", false},  // still a syntax error
      {std::string(1'000'000, '[') + std::string(1'000'000, ']'), false},
  };
  // parse_strict and parse_document agree on depth and syntax; they differ only on repeated keys,
  // checked at the end.
  for (const auto& c : cases) {
    EXPECT_EQ(support::parse_strict(c.text).has_value(), c.readable) << c.text.substr(0, 80);
    EXPECT_EQ(support::parse_document(c.text).has_value(), c.readable) << c.text.substr(0, 80);
  }
  EXPECT_EQ(support::parse_document(nested(limit + 1, "[", "]")).error().text(), "nested more than 64 levels deep");
  // The session file goes through the same reader.
  const std::string deep_file = R"({"access_token":"a","refresh_token":"r","expires_at":5,"x":)" +
                                nested(limit + 1, "[", "]") +
                                R"(,"user":{"id":"i","email":"e","name":"n","avatar_url":"a","created_at":"c"}})";
  // A too-deep value under an unknown member makes the whole session file unreadable, although
  // unknown members are otherwise ignored.
  EXPECT_FALSE(account::read_session_file(deep_file).has_value());
  // Only the strict reader refuses a key given twice.
  EXPECT_FALSE(support::parse_strict(R"({"a":1,"a":2})").has_value());
  // parse_document keeps the last of repeated keys, so {"a":1,"a":2} reads as a = 2.
  EXPECT_EQ(support::parse_document(R"({"a":1,"a":2})").value_or(nullptr)["a"], 2);
}

// token_fresh needs more than 60 s left: with now = 1000000, expiry at now + 60 is stale and now +
// 61 is fresh; an expires_at of 0 is stale.
TEST(SessionRecord, ValidityMargin) {
  auto s = sample_session();
  const int64_t now = 1'000'000;
  s.expires_at = now + 60;
  EXPECT_FALSE(account::token_fresh(s, now));
  s.expires_at = now + 61;
  EXPECT_TRUE(account::token_fresh(s, now));
  s.expires_at = 0;
  EXPECT_FALSE(account::token_fresh(s, now));
}

TEST(SessionRecord, TokenAnswerBecomesSession) {
  struct Case {
    const char* user;
    const char* name;
    const char* avatar;
    const char* email;
  };
  // full_name is preferred over name and avatar_url over picture; a non-string full_name falls
  // back to name; a null or missing email becomes ""; user_metadata that isn't an object leaves
  // name and avatar empty.
  const Case cases[] = {
      {R"({"id":"u","email":"a@b.c","user_metadata":{"name":"N","picture":"P"}})", "N", "P", "a@b.c"},
      {R"({"id":"u","email":"a@b.c","user_metadata":{"name":"N","picture":"P","full_name":"F","avatar_url":"A"}})",
       "F", "A", "a@b.c"},
      {R"({"id":"u","email":null,"user_metadata":{"full_name":5,"name":"N"}})", "N", "", ""},
      {R"({"id":"u","user_metadata":"not an object"})", "", "", ""},
      {R"({"id":"u"})", "", "", ""},
  };
  for (const auto& c : cases) {
    const json answer = {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600}, {"user", json::parse(c.user)}};
    auto t = account::read_token_response(answer);
    ASSERT_TRUE(t.has_value()) << c.user << ": " << t.error().chain();
    // expires_at is the given time plus expires_in: 1000 + 3600 = 4600.
    const auto s = account::build_session(*t, 1000);
    EXPECT_EQ(s.expires_at, 4600);
    EXPECT_EQ(s.user.id, "u");
    EXPECT_EQ(s.user.name, c.name) << c.user;
    EXPECT_EQ(s.user.avatar_url, c.avatar) << c.user;
    EXPECT_EQ(s.user.email, c.email) << c.user;
  }
  // Required members and their types.
  for (const char* bad : {R"({"refresh_token":"r","expires_in":1,"user":{"id":"u"}})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":-1,"user":{"id":"u"}})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"email":"e"}})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"id":"u","email":3}})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":1})", R"(null)", R"("<html>")"}) {
    // Refused: a missing access_token, a negative expires_in, a user without id, a non-string
    // email, no user, and answers that aren't objects.
    EXPECT_FALSE(account::read_token_response(json::parse(bad)).has_value()) << bad;
  }
}

TEST(SessionRecord, AnswerShapes) {
  account::AuthStatus signed_out;
  // A default AuthStatus is written as configured with a null user; write_sign_in_result adds
  // needs_code after the user member.
  EXPECT_EQ(account::write_auth_status(signed_out).dump(), R"({"configured":true,"user":null})");
  account::AuthStatus in{true, sample_session().user};
  EXPECT_EQ(account::write_auth_status(in).dump(),
            R"({"configured":true,"user":{"id":"u-1","email":"ada@example.com","name":"Ada \"A\" Löw",)"
            R"("avatar_url":"https://x/a.png","created_at":"2024-01-02T03:04:05Z"}})");
  EXPECT_EQ(account::write_sign_in_result({true, std::nullopt, true}).dump(),
            R"({"configured":true,"user":null,"needs_code":true})");
}

TEST(GoogleSignIn, PkceChallengeOfRfc7636) {
  // The challenge is the unpadded base64url form of the verifier's SHA-256, as the s256 method in
  // the authorize URL declares.
  EXPECT_EQ(account::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleSignIn, AuthorizeUrl) {
  const account::Backend b{"https://abcdefghijklmnopqrst.supabase.co", "k"};
  // The backend URL gets /auth/v1/authorize appended, and the redirect and challenge are
  // form-encoded: ':' '/' '?' '=' become escapes, '~' becomes %7E and a space '+'.
  EXPECT_EQ(account::authorize_url(b, "http://127.0.0.1:47822/auth/callback?state=s-1_x", "ch~al lenge"),
            "https://abcdefghijklmnopqrst.supabase.co/auth/v1/authorize?provider=google"
            "&redirect_to=http%3A%2F%2F127.0.0.1%3A47822%2Fauth%2Fcallback%3Fstate%3Ds-1_x"
            "&code_challenge=ch%7Eal+lenge&code_challenge_method=s256");
  // Letters, digits and * - . _ stay as they are, a space becomes '+', and everything else is
  // escaped byte by byte, so é becomes its two UTF-8 bytes %C3%A9.
  EXPECT_EQ(account::form_urlencode("a*b-c.d_e ~!/\u00E9"), "a*b-c.d_e+%7E%21%2F%C3%A9");
}

TEST(GoogleSignIn, QueryParam) {
  struct Case {
    const char* url;
    const char* name;
    const char* value;  // null: absent
  };
  // The first match wins and empty pairs are skipped; a name without '=' gives ""; '+' decodes to
  // a space; names are decoded before comparing; a bad escape like %zz stays literal; invalid
  // UTF-8 becomes U+FFFD; only the first '=' splits; the fragment after '#' is not searched.
  const Case cases[] = {
      {"http://127.0.0.1/auth/callback?code=abc&state=s", "code", "abc"},
      {"http://127.0.0.1/x?a=1&&code=first&code=second", "code", "first"},
      {"http://127.0.0.1/x?code", "code", ""},
      {"http://127.0.0.1/x?error_description=Access+denied", "error_description", "Access denied"},
      {"http://127.0.0.1/x?e=%E2%9C%93%zz", "e", "\u2713%zz"},
      {"http://127.0.0.1/x?e=%FF", "e", "\uFFFD"},
      {"http://127.0.0.1/x?c%6Fde=7", "code", "7"},
      {"http://127.0.0.1/x?a=b=c", "a", "b=c"},
      {"http://127.0.0.1/x?a=1#code=2", "code", nullptr},
      {"http://127.0.0.1/x", "code", nullptr},
  };
  for (const auto& c : cases) {
    auto v = account::query_param(c.url, c.name);
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.url;
      EXPECT_EQ(*v, c.value) << c.url;
    } else {
      EXPECT_FALSE(v.has_value()) << c.url;
    }
  }
}

TEST(GoogleSignIn, FixedTexts) {
  // The busy-ports text names the range with an en dash; kNotFoundAnswer is a complete empty 404
  // reply that closes the connection.
  EXPECT_EQ(account::ports_busy_error(), "Couldn't start sign-in: ports 47821\u201347825 are busy.");
  EXPECT_EQ(account::kNotFoundAnswer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
