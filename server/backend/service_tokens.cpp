// Sessions and their tokens: the grants of /token (password, refresh, PKCE),
// the refresh rule with its window for raced refreshes, and sign-out.
#include "backend/crypto.hpp"
#include "backend/service.hpp"
#include "backend/service_parts.hpp"
#include "support/log.hpp"

namespace backend {

using namespace parts;

Reply Service::issue_session(const std::string& user_id) {
  auto u = store_->user_by_id(user_id);
  if (!u) return Reply::auth_error(404, "user_not_found", "User not found");
  u->last_sign_in_at = timestamp();
  store_->update_user(*u);
  const std::string session_id = random_uuid();
  store_->insert_session(session_id, user_id, timestamp());
  const std::string refresh = random_token(32);
  store_->insert_token(sha256_hex(refresh), session_id);
  const int64_t now = this->now();
  const int64_t ttl = options_.access_token_ttl.count();
  const ojson claims = session_claims(options_.issuer, *u, session_id, now, ttl);
  return Reply::json_body(200, ojson{{"access_token", jwt_sign(claims, jwt_key_)},
                                     {"token_type", "bearer"},
                                     {"expires_in", ttl},
                                     {"expires_at", now + ttl},
                                     {"refresh_token", refresh},
                                     {"user", user_json(*u)}});
}

std::string Service::mint_access_token(const std::string& user_id, std::chrono::seconds ttl) {
  std::lock_guard lk(mutex_);
  const int64_t now = this->now();
  std::string token;
  guarded([&] {
    return transact([&] {
      const auto u = store_->user_by_id(user_id);
      const std::string session_id = random_uuid();
      if (u) store_->insert_session(session_id, user_id, timestamp());
      token = jwt_sign(ojson{{"aud", "authenticated"},
                             {"exp", now + ttl.count()},
                             {"iat", now},
                             {"iss", options_.issuer + "/auth/v1"},
                             {"sub", user_id},
                             {"email", u ? u->email : std::string()},
                             {"role", "authenticated"},
                             {"session_id", session_id}},
                       jwt_key_);
      return Reply();
    });
  });
  return token;
}

Reply Service::token(std::string_view grant_type, const json& body) {
  if (!body.is_object()) return bad_json();
  if (grant_type == "password") return guarded([&] { return password_grant(body); });
  if (grant_type == "refresh_token") return guarded([&] { return refresh_grant(body); });
  if (grant_type == "pkce") return guarded([&] { return pkce_grant(body); });
  return Reply::auth_error(400, "validation_failed", "unsupported_grant_type");
}

Reply Service::password_grant(const json& body) {
  const std::string email = lower_trimmed(text_member(body, "email"));
  const std::string password = text_member(body, "password");
  if (email.empty() || password.empty()) return Reply::auth_error(400, "validation_failed", "missing email or phone");
  std::string hash, user_id;
  bool confirmed = false;
  {
    std::lock_guard lk(mutex_);
    if (auto u = store_->user_by_email(email)) {
      hash = u->password_hash;
      user_id = u->id;
      confirmed = !u->confirmed_at.empty();
    }
  }
  // An unknown address costs the same hash check, so the time of the
  // answer does not tell which addresses have accounts.
  // So does an account without a password (made with Google).
  const bool matches = password_ok(hash.empty() ? decoy_hash_.get() : hash, password) && !hash.empty();
  if (user_id.empty() || !matches) return Reply::auth_error(400, "invalid_credentials", "Invalid login credentials");
  if (!confirmed) return Reply::auth_error(400, "email_not_confirmed", "Email not confirmed");
  std::lock_guard lk(mutex_);
  return transact([&] { return issue_session(user_id); });
}

// A spent token presented again within the window gets the pair its first
// use got (two refreshes that raced); later, it revokes the whole session.
Reply Service::refresh_grant(const json& body) {
  const std::string token = text_member(body, "refresh_token");
  if (token.empty()) return Reply::auth_error(400, "validation_failed", "refresh_token required");
  const std::string hash = sha256_hex(token);
  std::lock_guard lk(mutex_);
  const int64_t now = this->now();
  return transact([&]() -> Reply {
    const auto row = store_->token(hash);
    if (!row) return Reply::auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    if (row->revoked_at) {
      // Two refreshes that raced: the later one gets the pair the first got
      // (or what that pair was rotated into since). Pairs past the window
      // are already gone.
      if (auto last = store_->rotation(hash)) {
        for (int hops = 0; hops < 64; ++hops) {
          auto n = store_->rotation(last->successor_hash);
          if (!n) break;
          last = std::move(n);
        }
        const auto successor = store_->token(last->successor_hash);
        const auto sealed = base64url_decode(last->answer);
        const auto answer = sealed ? unseal(*sealed, jwt_key_) : std::nullopt;
        if (successor && !successor->revoked_at && answer) {
          Reply same;
          same.body = *answer;
          return same;
        }
      }
      // Otherwise someone holds a token that was already spent: whoever it
      // is, nothing descended from that sign-in is trusted any more.
      support::log("server", "a spent refresh token was used again; its session is revoked");
      store_->delete_session(row->session_id);
      return Reply::auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    const auto user_id = store_->session_user(row->session_id);
    if (!user_id) return Reply::auth_error(400, "session_not_found", "Invalid Refresh Token: Session Not Found");
    const auto u = store_->user_by_id(*user_id);
    if (!u) return Reply::auth_error(400, "user_not_found", "Invalid Refresh Token: User Not Found");
    // Rotation: the presented token is spent. Spent tokens are kept a while
    // so that their reuse is noticed, and only the latest few of a session:
    // a session refreshed without end must not grow the data without end.
    // Their pairs go with them: a token no longer kept reads as unknown.
    store_->revoke_token(hash, now);
    store_->forget_spent(row->session_id, now - kSpentTokenKeep, kSpentTokensPerSession);
    const std::string fresh = random_token(32);
    const std::string fresh_hash = sha256_hex(fresh);
    store_->insert_token(fresh_hash, row->session_id);
    const int64_t ttl = options_.access_token_ttl.count();
    const ojson claims = session_claims(options_.issuer, *u, row->session_id, now, ttl);
    Reply answer = Reply::json_body(200, ojson{{"access_token", jwt_sign(claims, jwt_key_)},
                                               {"token_type", "bearer"},
                                               {"expires_in", ttl},
                                               {"expires_at", now + ttl},
                                               {"refresh_token", fresh},
                                               {"user", user_json(*u)}});
    // Kept encrypted: the answer holds live tokens.
    store_->insert_rotation(hash, RotationRow{fresh_hash, base64url_encode(seal(answer.body, jwt_key_))}, now);
    return answer;
  });
}

Reply Service::pkce_grant(const json& body) {
  const std::string code = text_member(body, "auth_code");
  const std::string verifier = text_member(body, "code_verifier");
  if (code.empty() || verifier.empty())
    return Reply::auth_error(400, "validation_failed",
                             "invalid request: both auth code and code verifier should be non-empty");
  const std::string hash = sha256_hex(code);
  std::lock_guard lk(mutex_);
  return transact([&] {
    const auto flow = store_->flow(hash);
    if (!flow || flow->expires_at <= now())
      return Reply::auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    store_->drop_flow(hash);  // single use, whatever the outcome
    const std::string d = base64url_encode(sha256(verifier));  // the S256 method
    if (!same_text(d, flow->challenge))
      return Reply::auth_error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    return issue_session(flow->user_id);
  });
}

Reply Service::logout(std::string_view authorization) {
  // Signing out must work after the hour the access token lives.
  auto bearer = check_bearer(authorization, false, /*accept_expired=*/true);
  if (!bearer) return bearer.error();
  return guarded([&] {
    std::lock_guard lk(mutex_);
    return transact([&] {
      store_->delete_session(bearer->session_id);
      return Reply::no_content();
    });
  });
}

}  // namespace backend
