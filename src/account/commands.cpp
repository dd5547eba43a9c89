#include "account/commands.hpp"

#include "account/email_commands.hpp"
#include "account/google_sign_in.hpp"
#include "store/app_state.hpp"

namespace account {

namespace {

using support::Answer;
using support::Call;
using support::Runs;

// Copies share the one connection pool.
support::HttpClient client() {
  auto state = store::app_state();
  if (!state) support::internal_error("an account command ran before the application state was registered");
  return state->http_client;
}

template <class T, class Write>
Answer answer(const support::Result<T>& r, Write write) {
  if (!r) return std::unexpected(r.error().text());
  return write(*r);
}

Answer null_answer(const support::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return nullptr;
}

}  // namespace

void register_commands(support::CommandTable& t, BrowserOpener open_browser) {
  t.add("auth_status", Runs::Task, [](const Call&) -> Answer {
    return answer(auth_status(client(), backend()), write_auth_status);
  });
  t.add("sign_up", Runs::Task, [](const Call& call) -> Answer {
    auto email = support::arg_string(call, "email");
    if (!email) return std::unexpected(email.error());
    auto password = support::arg_string(call, "password");
    if (!password) return std::unexpected(password.error());
    auto name = support::arg_string(call, "name");
    if (!name) return std::unexpected(name.error());
    return answer(sign_up(client(), backend(), *email, *password, *name), write_sign_in_result);
  });
  t.add("sign_in", Runs::Task, [](const Call& call) -> Answer {
    auto email = support::arg_string(call, "email");
    if (!email) return std::unexpected(email.error());
    auto password = support::arg_string(call, "password");
    if (!password) return std::unexpected(password.error());
    return answer(sign_in(client(), backend(), *email, *password), write_sign_in_result);
  });
  t.add("confirm_email", Runs::Task, [](const Call& call) -> Answer {
    auto email = support::arg_string(call, "email");
    if (!email) return std::unexpected(email.error());
    auto code = support::arg_string(call, "code");
    if (!code) return std::unexpected(code.error());
    return answer(confirm_email(client(), backend(), *email, *code), write_auth_status);
  });
  t.add("resend_code", Runs::Task, [](const Call& call) -> Answer {
    auto email = support::arg_string(call, "email");
    if (!email) return std::unexpected(email.error());
    return null_answer(resend_code(client(), backend(), *email));
  });
  t.add("forgot_password", Runs::Task, [](const Call& call) -> Answer {
    auto email = support::arg_string(call, "email");
    if (!email) return std::unexpected(email.error());
    return null_answer(forgot_password(client(), backend(), *email));
  });
  t.add("reset_password", Runs::Task, [](const Call& call) -> Answer {
    auto email = support::arg_string(call, "email");
    if (!email) return std::unexpected(email.error());
    auto code = support::arg_string(call, "code");
    if (!code) return std::unexpected(code.error());
    auto password = support::arg_string(call, "password");
    if (!password) return std::unexpected(password.error());
    return answer(reset_password(client(), backend(), *email, *code, *password), write_auth_status);
  });
  t.add("sign_out", Runs::Task, [](const Call&) -> Answer {
    return answer(sign_out(client(), backend()), write_auth_status);
  });
  t.add("sign_in_google", Runs::Blocking, [open_browser = std::move(open_browser)](const Call&) -> Answer {
    return answer(sign_in_google(client(), backend(), open_browser), write_auth_status);
  });
  t.add("cancel_google_sign_in", Runs::MainThread, [](const Call&) -> Answer {
    cancel_google_sign_in();
    return nullptr;
  });
}

}  // namespace account
