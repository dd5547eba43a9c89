#pragma once
// The account commands of the command table.
#include "account/google_sign_in.hpp"
#include "support/commands.hpp"

namespace account {

// auth_status, sign_up, sign_in, confirm_email, resend_code, forgot_password,
// reset_password, sign_out, sign_in_google (tasks) and cancel_google_sign_in
// (main thread). `open_browser` shows the Google sign-in page.
void register_commands(support::CommandTable& table, BrowserOpener open_browser);

}  // namespace account
