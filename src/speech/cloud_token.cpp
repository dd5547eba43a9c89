/*
 * Passes the speech side's two session questions on to the account subsystem, and hands the
 * account backend along when asking for a token.
 */
#include "speech/cloud_token.hpp"

#include "account/session.hpp"

namespace speech {

bool user_signed_in() { return account::has_session(); }

support::Result<std::string> cloud_access_token(const support::HttpClient& client) {
  return account::cloud_access_token(client, account::backend());
}

}  // namespace speech
