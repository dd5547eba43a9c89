// The local consent page that stands in for Google's sign-in, and the PKCE
// flow it starts.
#include <algorithm>

#include "backend/crypto.hpp"
#include "backend/service.hpp"
#include "backend/service_parts.hpp"
#include "support/encoding.hpp"

namespace backend {

using namespace parts;

namespace {

std::string with_query(const std::string& url, const std::string& pairs) {
  const auto hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + pairs;
}

// Every caller-supplied value goes through html_escape; the hidden `flow` field carries the
// pending token back to consent(), which looks it up in consents_.
std::string consent_page(const std::string& flow, const std::string& error, const std::string& email,
                         const std::string& name) {
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quillora local sign-in</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f4f1ea;color:#1a1a19;"
      "font:16px/1.5 -apple-system,BlinkMacSystemFont,Segoe UI,sans-serif}"
      "form{background:#fcfbf8;border:1px solid #e3dfd5;border-radius:24px;padding:40px;max-width:380px}"
      "label{display:block;margin-top:14px}input{width:100%;box-sizing:border-box;padding:8px;font:inherit}"
      "p.err{color:#a33}button{margin-top:20px;margin-right:8px;padding:8px 16px;font:inherit}"
      "</style></head><body><form method=\"post\" action=\"/auth/v1/authorize/consent\">"
      "<h1>Sign in with Google</h1>"
      "<p>This local server stands in for Google. Enter the account to sign in with.</p>";
  if (!error.empty()) page += "<p class=\"err\">" + html_escape(error) + "</p>";
  page += "<input type=\"hidden\" name=\"flow\" value=\"" + html_escape(flow) + "\">"
          "<label>Email<input name=\"email\" type=\"email\" autocomplete=\"email\" value=\"" +
          html_escape(email) + "\"></label><label>Name<input name=\"name\" autocomplete=\"name\" value=\"" +
          html_escape(name) + "\"></label>"
          "<button name=\"action\" value=\"allow\">Continue</button>"
          "<button name=\"action\" value=\"deny\">Cancel</button></form></body></html>";
  return page;
}

}  // namespace

// While an account is set, authorize() skips the page and signs that account in at once; nullopt
// brings the page back.
void Service::set_google_account(std::optional<std::pair<std::string, std::string>> email_and_name) {
  std::lock_guard lk(mutex_);
  google_account_ = std::move(email_and_name);
}

Reply Service::authorize(const Params& query) {
  const auto provider = param(query, "provider");
  const auto redirect_to = param(query, "redirect_to");
  const auto challenge = param(query, "code_challenge");
  const auto method = param(query, "code_challenge_method");
  // The provider must match "google" exactly, while the challenge method is compared through
  // lower_trimmed.
  if (provider.value_or("") != "google")
    return Reply::auth_error(400, "validation_failed", "Unsupported provider: provider is not enabled");
  if (!redirect_to || !is_loopback_redirect(*redirect_to))
    return Reply::auth_error(400, "validation_failed",
                             "redirect_to must be an http://127.0.0.1:<port>/ or http://localhost:<port>/ address");
  if (!challenge || challenge->empty() || lower_trimmed(method.value_or("")) != "s256")
    return Reply::auth_error(400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method s256");
  // The stored account is copied out and the lock released before google_redirect, which takes
  // mutex_ again itself.
  std::unique_lock lk(mutex_);
  if (google_account_) {
    auto [email, name] = *google_account_;
    lk.unlock();
    return google_redirect(email, name, *redirect_to, *challenge);
  }
  const std::string flow = random_token(24);
  const int64_t now = this->now();
  // Expired flows are purged only here, on each new authorize; consent() leaves an expired entry
  // in place.
  std::erase_if(consents_, [&](const auto& kv) { return kv.second.expires_at <= now; });
  // Pages opened and never answered: the oldest gives way.
  while (consents_.size() >= kPendingConsents) {
    auto oldest = std::min_element(consents_.begin(), consents_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    consents_.erase(oldest);
  }
  consents_[flow] = PendingConsent{*redirect_to, *challenge, now + kFlowLifetime};
  return Reply::html(200, consent_page(flow, "", "", ""));
}

Reply Service::consent(const Params& form) {
  const std::string flow = param(form, "flow").value_or("");
  PendingConsent pending;
  {
    std::lock_guard lk(mutex_);
    auto it = consents_.find(flow);
    // An unknown or expired flow gets a plain page, not a redirect, because without the entry
    // there is no redirect_to to send an error to.
    if (it == consents_.end() || it->second.expires_at <= now())
      return Reply::html(400, "<!doctype html><meta charset=\"utf-8\"><title>Quillora local sign-in</title>"
                              "<p>This sign-in page has expired. Start the sign-in again from Quillora.</p>");
    // Copied so the lock is released while the form is judged.
    pending = it->second;
  }
  // Any action other than "deny", or none at all, counts as allow.
  const std::string action = param(form, "action").value_or("allow");
  if (action == "deny") {
    std::lock_guard lk(mutex_);
    consents_.erase(flow);
    return Reply::redirect(with_query(
        pending.redirect_to, "error=access_denied&error_description=" + support::form_urlencode("Google sign-in was cancelled.")));
  }
  const std::string email = lower_trimmed(param(form, "email").value_or(""));
  std::string name = param(form, "name").value_or("");
  // The page comes back with the same flow, which stays in consents_, so the user can correct the
  // address and post again.
  if (!email_looks_valid(email))
    return Reply::html(200, consent_page(flow, "Enter a valid email address.", email, name));
  {
    std::lock_guard lk(mutex_);
    // Erased before redirecting: a later post of the same page finds no entry and gets the expired
    // page.
    consents_.erase(flow);
  }
  return google_redirect(email, name, pending.redirect_to, pending.challenge);
}

Reply Service::google_redirect(const std::string& raw_email, const std::string& name, const std::string& redirect_to,
                               const std::string& challenge) {
  // Lowercased here as well because authorize() passes the email from set_google_account as it was
  // stored.
  const std::string email = lower_trimmed(raw_email);
  return guarded([&] {
    // mutex_ is held for the whole transaction, so no other holder of it runs between the lookup
    // and the insert below.
    std::lock_guard lk(mutex_);
    return transact([&] {
      auto u = store_->user_by_email(email);
      if (u && std::find(u->providers.begin(), u->providers.end(), "google") == u->providers.end()) {
        // Nothing here proves the address belongs to whoever typed it, so an
        // e-mail account is never taken over through this page.
        return Reply::redirect(with_query(
            redirect_to, "error=access_denied&error_description=" +
                             support::form_urlencode("An account with this email already exists. Sign in with your password.")));
      }
      if (!u) {
        User fresh;
        fresh.id = random_uuid();
        fresh.email = email;
        // A new account counts as confirmed from creation, and its metadata marks the email
        // verified. An empty name still goes into the metadata as "" but leaves full_name unset.
        fresh.created_at = fresh.updated_at = fresh.confirmed_at = timestamp();
        fresh.providers = {"google"};
        fresh.user_metadata = json{{"full_name", name}, {"name", name}, {"email", email}, {"email_verified", true}};
        fresh.full_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
        store_->insert_user(fresh);
        u = std::move(fresh);
      }
      const std::string code = random_uuid();
      // Only sha256_hex of the code is stored; the plain code leaves only in the redirect. The row
      // ties it to the user, the PKCE challenge from authorize() and an expiry kFlowLifetime from
      // now.
      store_->insert_flow(sha256_hex(code), FlowRow{u->id, challenge, now() + kFlowLifetime});
      return Reply::redirect(with_query(redirect_to, "code=" + support::form_urlencode(code)));
    });
  });
}

}  // namespace backend
