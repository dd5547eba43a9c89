#pragma once
// The speech side's view of the signed-in session: whether a user is signed
// in (the effective-provider rule) and the bearer token for the transcription
// function. The account subsystem answers both from its session and renews a
// spent token behind cloud_access_token.
#include <string>

#include "support/error.hpp"
#include "support/http_client.hpp"

namespace speech {

// True while a session is held.
bool user_signed_in();

// A usable access token, renewed when spent; the error is the text the user
// sees ("Sign in to use Quillora Ultra.", ...).
support::Result<std::string> cloud_access_token(const support::HttpClient& client);

}  // namespace speech
