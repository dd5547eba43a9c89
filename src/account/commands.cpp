/*
 * Registers the account commands in the "account" group. Each one reads its named arguments, calls
 * the e-mail or Google sign-in function with a client and the current back end, and turns the
 * result into a reply through a writer. Both the client and the back end are fetched on every
 * call, so set_backend takes effect for later commands. The client comes from the registered
 * application state, so these commands must not run before that state exists.
 */
#include "account/commands.hpp"

#include "account/email_commands.hpp"
#include "account/google_sign_in.hpp"
#include "store/app_state.hpp"

namespace account {

namespace {

using std::string;
using support::Call;
using support::Reply;
using support::Runs;

// Copies share the one connection pool.
support::HttpClient client() {
  // Copied out of the application state on each call; the comment above notes that copies share
  // one pool.
  auto state = store::app_state();
  // A missing state is reported as an internal error rather than a user message.
  if (!state) support::internal_error("an account command ran before the application state was registered");
  return state->http_client;
}

}  // namespace

void register_commands(support::CommandTable& table, BrowserOpener open_browser) {
  support::CommandGroup t(table, "account");
  t.add("auth_status", Runs::Task,
        [](const Call&) -> Reply { return support::reply(auth_status(client(), backend()), write_auth_status); });
  // with_args matches the listed names to the handler's parameters in order; for example, "email",
  // "password" and "name" feed sign_up's three strings.
  t.add("sign_up", Runs::Task, [](const Call& call) {
    return support::with_args<string, string, string>(
        call, {"email", "password", "name"},
        [](const string& email, const string& password, const string& name) -> Reply {
          return support::reply(sign_up(client(), backend(), email, password, name), write_sign_in_result);
        });
  });
  t.add("sign_in", Runs::Task, [](const Call& call) {
    return support::with_args<string, string>(
        call, {"email", "password"}, [](const string& email, const string& password) -> Reply {
          return support::reply(sign_in(client(), backend(), email, password), write_sign_in_result);
        });
  });
  t.add("confirm_email", Runs::Task, [](const Call& call) {
    return support::with_args<string, string>(
        call, {"email", "code"}, [](const string& email, const string& code) -> Reply {
          return support::reply(confirm_email(client(), backend(), email, code), write_auth_status);
        });
  });
  t.add("resend_code", Runs::Task, [](const Call& call) {
    return support::with_args<string>(call, {"email"}, [](const string& email) {
      // Commands whose functions return no value answer with a null reply, or with the error.
      return support::null_reply(resend_code(client(), backend(), email));
    });
  });
  t.add("forgot_password", Runs::Task, [](const Call& call) {
    return support::with_args<string>(call, {"email"}, [](const string& email) {
      return support::null_reply(forgot_password(client(), backend(), email));
    });
  });
  t.add("reset_password", Runs::Task, [](const Call& call) {
    return support::with_args<string, string, string>(
        call, {"email", "code", "password"},
        [](const string& email, const string& code, const string& password) -> Reply {
          return support::reply(reset_password(client(), backend(), email, code, password), write_auth_status);
        });
  });
  t.add("sign_out", Runs::Task,
        [](const Call&) -> Reply { return support::reply(sign_out(client(), backend()), write_auth_status); });
  // This is the one command registered as Blocking. The lambda captures open_browser by moving it
  // in, so register_commands consumes the caller's opener.
  t.add("sign_in_google", Runs::Blocking, [open_browser = std::move(open_browser)](const Call&) -> Reply {
    return support::reply(sign_in_google(client(), backend(), open_browser), write_auth_status);
  });
  // Registered to run on the main thread; it answers null whatever the state of any sign-in.
  t.add("cancel_google_sign_in", Runs::MainThread, [](const Call&) -> Reply {
    cancel_google_sign_in();
    return nullptr;
  });
}

}  // namespace account
