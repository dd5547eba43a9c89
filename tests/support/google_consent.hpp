#pragma once
// The back end's Google stand-in asks on a consent page who signs in; this
// answers it the way a user does in the browser.
#include <expected>
#include <string>

#include "support/http_client.hpp"

namespace testsupport {

// Opens the consent page at `authorize_url` and posts `answer` ("action=deny",
// or "email=...&name=...&action=allow", form-encoded) with the page's flow id
// to the back end at `backend_url`. Gives the answer's response, or why there
// was none.
std::expected<support::HttpResponse, std::string> answer_google_consent(const std::string& backend_url,
                                                                        const std::string& authorize_url,
                                                                        const std::string& answer,
                                                                        bool follow_redirects);

}  // namespace testsupport
