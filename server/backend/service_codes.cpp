// E-mailed codes and their limits: sign-up, the code's verification, a new
// code, password recovery, and the password change a recovery ends with.
#include <algorithm>

#include "backend/crypto.hpp"
#include "backend/service.hpp"
#include "backend/service_parts.hpp"
#include "support/utf8.hpp"

namespace backend {

using namespace parts;

std::optional<Reply> Service::code_send_refused(const std::string& email, const std::string& type,
                                                int64_t now) const {
  const auto at = store_->code_sent_at(email, type);
  const int64_t interval = options_.code_send_interval.count();
  if (!at || now >= *at + interval) return std::nullopt;
  return Reply::auth_error(429, "over_email_send_rate_limit",
                           "For security purposes, you can only request this after " +
                               std::to_string(*at + interval - now) + " seconds.");
}

Reply Service::signup(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string email = lower_trimmed(text_member(body, "email"));
  const std::string password = text_member(body, "password");
  if (!email_looks_valid(email)) return invalid_email();
  if (support::code_point_count(password) < kMinPasswordChars) return weak_password();
  std::string name;
  if (auto d = body.find("data"); d != body.end() && d->is_object()) name = text_member(*d, "full_name");
  return guarded([&] {
    {
      std::lock_guard lk(mutex_);
      if (auto refused = code_send_refused(email, "signup", now())) return *refused;
    }
    // Hashed for every address, so that a registered one does not answer
    // sooner than a new one.
    auto hash = hash_password(password, options_.fast_password_hashing);
    if (!hash) return Reply::auth_error(500, "unexpected_failure", hash.error().text());
    // What a new address gets; a registered one gets the same, with a user
    // nobody has, so the answer does not tell which addresses have accounts.
    User fresh;
    fresh.id = random_uuid();
    fresh.email = email;
    fresh.created_at = fresh.updated_at = timestamp();
    fresh.providers = {"email"};
    fresh.password_hash = *hash;
    fresh.user_metadata = json{{"full_name", name}, {"email", email}, {"email_verified", false}};
    fresh.full_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    std::lock_guard lk(mutex_);
    if (auto refused = code_send_refused(email, "signup", now())) return *refused;
    std::string code;
    Reply answer = transact([&] {
      // Limited like a code for every address, so that addresses cannot be
      // tried at speed.
      store_->note_code_sent(email, "signup", now());
      auto u = store_->user_by_email(email);
      if (u && !u->confirmed_at.empty()) return Reply::json_body(200, user_json(fresh));
      // A later sign-up of an unconfirmed address changes nothing of the
      // first: whoever holds the mailbox confirms the sign-up the code was
      // sent for.
      if (!u) {
        store_->insert_user(fresh);
        u = fresh;
      }
      code = random_code();
      store_->put_code(email, "signup", sha256_hex(code), now() + kCodeLifetime);
      return Reply::json_body(200, user_json(*u));
    });
    if (!code.empty()) send_mail(email, "signup", code);
    return answer;
  });
}

Reply Service::verify(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string type = text_member(body, "type");
  const std::string email = lower_trimmed(text_member(body, "email"));
  const std::string code = text_member(body, "token");
  if (type != "signup" && type != "recovery")
    return Reply::auth_error(400, "validation_failed", "Verify requires a verification type");
  if (email.empty() || code.empty())
    return Reply::auth_error(400, "validation_failed", "Verify requires an email and a token");
  return guarded([&] {
    std::lock_guard lk(mutex_);
    const int64_t now = this->now();
    return transact([&] {
      // Wrong codes count per address across codes: fresh codes do not buy
      // fresh guesses. At the limit not even the right code is checked.
      if (store_->wrong_codes_since(email, now - 3600) >= options_.wrong_codes_per_hour)
        return Reply::auth_error(429, "over_request_rate_limit", "Request rate limit reached");
      const auto stored = store_->code(email, type, now);
      auto u = store_->user_by_email(email);
      if (!stored || !u) return code_refused();
      if (!same_text(stored->hash, sha256_hex(code))) {
        store_->add_wrong_code(email, now);
        // Six digits are few: a code is void after a handful of wrong tries.
        if (stored->wrong_tries + 1 >= kCodeTries)
          store_->drop_code(email, type);
        else
          store_->wrong_code_try(email, type);
        return code_refused();
      }
      store_->drop_code(email, type);
      // A code from the mailbox proves the address in both cases.
      if (u->confirmed_at.empty()) {
        u->confirmed_at = timestamp();
        u->user_metadata["email_verified"] = true;
      }
      u->updated_at = timestamp();
      store_->update_user(*u);
      return issue_session(u->id);
    });
  });
}

Reply Service::resend(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string email = lower_trimmed(text_member(body, "email"));
  if (text_member(body, "type") != "signup")
    return Reply::auth_error(400, "validation_failed", "Only an email address or phone number should be provided");
  if (!email_looks_valid(email)) return invalid_email();
  return guarded([&] {
    std::lock_guard lk(mutex_);
    // Limited for every address, known or not, so the limit tells nothing.
    if (auto refused = code_send_refused(email, "signup", now())) return *refused;
    std::string code;
    Reply answer = transact([&] {
      store_->note_code_sent(email, "signup", now());
      const auto u = store_->user_by_email(email);
      // Unknown or already confirmed addresses get the same answer and no mail.
      if (!u || !u->confirmed_at.empty()) return Reply::json_body(200, ojson::object());
      code = random_code();
      store_->put_code(email, "signup", sha256_hex(code), now() + kCodeLifetime);
      return Reply::json_body(200, ojson::object());
    });
    if (!code.empty()) send_mail(email, "signup", code);
    return answer;
  });
}

Reply Service::recover(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string email = lower_trimmed(text_member(body, "email"));
  if (!email_looks_valid(email)) return invalid_email();
  return guarded([&] {
    std::lock_guard lk(mutex_);
    if (auto refused = code_send_refused(email, "recovery", now())) return *refused;
    std::string code;
    // The limit is written with the code, and alone for an unknown address:
    // one commit either way, so the time of the answer does not tell which
    // addresses have accounts.
    Reply answer = transact([&] {
      store_->note_code_sent(email, "recovery", now());
      if (!store_->user_by_email(email)) return Reply::json_body(200, ojson::object());
      code = random_code();
      store_->put_code(email, "recovery", sha256_hex(code), now() + kCodeLifetime);
      return Reply::json_body(200, ojson::object());
    });
    if (!code.empty()) send_mail(email, "recovery", code);
    return answer;
  });
}

Reply Service::update_user(std::string_view authorization, const json& body) {
  auto bearer = check_bearer(authorization, true);
  if (!bearer) return bearer.error();
  if (!body.is_object()) return bad_json();
  return guarded([&] {
    if (!body.contains("password")) {
      std::lock_guard lk(mutex_);
      const auto u = store_->user_by_id(bearer->user_id);
      return u ? Reply::json_body(200, user_json(*u)) : Reply::auth_error(404, "user_not_found", "User not found");
    }
    const std::string password = text_member(body, "password");
    if (support::code_point_count(password) < kMinPasswordChars) return weak_password();
    std::string old_hash;
    {
      std::lock_guard lk(mutex_);
      if (const auto u = store_->user_by_id(bearer->user_id)) old_hash = u->password_hash;
    }
    if (password_ok(old_hash, password))
      return Reply::auth_error(422, "same_password", "New password should be different from the old password.");
    auto hash = hash_password(password, options_.fast_password_hashing);
    if (!hash) return Reply::auth_error(500, "unexpected_failure", hash.error().text());
    std::lock_guard lk(mutex_);
    return transact([&] {
      auto u = store_->user_by_id(bearer->user_id);
      if (!u) return Reply::auth_error(404, "user_not_found", "User not found");
      u->password_hash = *hash;
      if (std::find(u->providers.begin(), u->providers.end(), "email") == u->providers.end())
        u->providers.push_back("email");
      u->updated_at = timestamp();
      store_->update_user(*u);
      return Reply::json_body(200, user_json(*u));
    });
  });
}

}  // namespace backend
