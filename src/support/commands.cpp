/*
 * Runs named commands from a table. dispatch looks up the call's name, runs the body inline for
 * main-thread commands or hands it to the runtime otherwise, and passes the outcome to the
 * responder. answer_of turns a failed reply into its plain text for the caller and logs the full
 * chain with secret argument values hidden. The arg_ helpers read typed arguments from the call's
 * JSON object and phrase a missing or mistyped key as a command error.
 */
#include "support/commands.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace support {

void CommandTable::add(std::string tag, std::string name, Runs runs, Body body) {
  // A name added twice keeps only the last command.
  commands_[std::move(name)] = Command{runs, std::move(body), std::move(tag)};
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Success answers with JSON null.
Reply null_reply(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

namespace {

// Arguments whose values are never written to the log.
constexpr std::string_view kSecretKeys[] = {"password", "code", "token"};

// Every form in which a secret argument's value can appear in an error text
// (as sent, as a refusal reason names it, as JSON) is replaced.
std::string hide_secrets(std::string line, const nlohmann::json& args) {
  if (!args.is_object()) return line;
  std::vector<std::string> forms;
  for (std::string_view key : kSecretKeys) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (it->is_string()) forms.push_back(it->get<std::string>());
    forms.push_back(describe(*it));
    forms.push_back(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Longest first, so that a form inside another is not left half hidden.
  std::ranges::sort(forms, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& form : forms) {
    if (form.empty()) continue;
    // The search resumes eight characters on, the length of "(hidden)", so it continues after the
    // inserted text.
    for (size_t at = line.find(form); at != std::string::npos; at = line.find(form, at + 8))
      line.replace(at, form.size(), "(hidden)");
  }
  return line;
}

// Only exceptions derived from std::exception become an error reply, carrying their what() text.
Reply run_body(const Command& cmd, const Call& call) {
  try {
    return cmd.body(call);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace

Answer answer_of(const Command& command, const Call& call, Reply reply) {
  if (reply) return std::move(*reply);
  // The log gets the whole error chain, while the caller gets only the top text.
  log(command.tag, hide_secrets(call.name + " failed: " + reply.error().chain(), call.args));
  return std::unexpected(reply.error().text());
}

bool dispatch(const CommandTable& table, Call call, Responder respond) {
  const Command* cmd = table.find(call.name);
  // False lets the caller answer an unknown command itself.
  if (!cmd) return false;
  if (cmd->runs == Runs::MainThread) {
    respond(answer_of(*cmd, call, run_body(*cmd, call)));
    return true;
  }
  // The command is copied into the task, so a queued task does not point into the table.
  auto task = [cmd = *cmd, call = std::move(call), respond = std::move(respond)] {
    respond(answer_of(cmd, call, run_body(cmd, call)));
  };
  if (cmd->runs == Runs::Blocking) {
    support::runtime::spawn_blocking(std::move(task));
  } else {
    support::runtime::spawn(std::move(task));
  }
  return true;
}

Result<nlohmann::json> arg_value(const Call& call, std::string_view key) {
  // Arguments that are not an object count as a missing key.
  if (!call.args.is_object()) return fail(missing_key_text(call.name, key));
  auto it = call.args.find(key);
  if (it == call.args.end()) return fail(missing_key_text(call.name, key));
  return *it;
}

namespace {

template <class T, class F>
Result<T> typed(const Call& call, std::string_view key, F read) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = read(*v);
  // A mistyped value is reported through invalid_args_text, with the reader's message as the
  // reason.
  if (!r) return fail(invalid_args_text(call.name, key, r.error().message));
  return std::move(*r);
}

}  // namespace

Result<uint64_t> arg_u64(const Call& call, std::string_view key) { return typed<uint64_t>(call, key, read_u64); }

Result<bool> arg_bool(const Call& call, std::string_view key) { return typed<bool>(call, key, read_bool); }

Result<std::string> arg_string(const Call& call, std::string_view key) {
  return typed<std::string>(call, key, read_string);
}

Result<std::optional<std::string>> arg_optional_string(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return std::nullopt;
  auto it = call.args.find(key);
  // Non-object arguments, an absent key and null all mean no value; only a present non-string
  // value is an error.
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  auto r = read_string(*it);
  if (!r) return fail(invalid_args_text(call.name, key, r.error().message));
  return std::optional<std::string>(std::move(*r));
}

}  // namespace support
