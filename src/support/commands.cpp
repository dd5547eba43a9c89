#include "support/commands.hpp"

#include <exception>

#include "support/json.hpp"
#include "support/runtime.hpp"

namespace support {

void CommandTable::add(std::string name, Runs runs, Body body) {
  commands_[std::move(name)] = Command{runs, std::move(body)};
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

namespace {

Answer run_body(const Command& cmd, const Call& call) {
  try {
    return cmd.body(call);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template <class T, class F>
std::expected<T, std::string> typed(const Call& call, std::string_view key, F read) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args_text(call.name, key, r.error().message));
  return *r;
}

}  // namespace

bool dispatch(const CommandTable& table, Call call, Responder respond) {
  const Command* cmd = table.find(call.name);
  if (!cmd) return false;
  if (cmd->runs == Runs::MainThread) {
    respond(run_body(*cmd, call));
    return true;
  }
  auto task = [cmd = *cmd, call = std::move(call), respond = std::move(respond)] { respond(run_body(cmd, call)); };
  if (cmd->runs == Runs::Blocking) {
    support::runtime::spawn_blocking(std::move(task));
  } else {
    support::runtime::spawn(std::move(task));
  }
  return true;
}

std::expected<nlohmann::json, std::string> arg_value(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return std::unexpected(missing_key_text(call.name, key));
  auto it = call.args.find(key);
  if (it == call.args.end()) return std::unexpected(missing_key_text(call.name, key));
  return *it;
}

std::expected<uint64_t, std::string> arg_u64(const Call& call, std::string_view key) {
  return typed<uint64_t>(call, key, support::read_u64);
}

std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key) {
  return typed<bool>(call, key, support::read_bool);
}

std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key) {
  return typed<std::string>(call, key, support::read_string);
}

std::expected<std::optional<std::string>, std::string> arg_optional_string(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return std::nullopt;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  auto r = support::read_string(*it);
  if (!r) return std::unexpected(invalid_args_text(call.name, key, r.error().message));
  return std::optional<std::string>(*r);
}

}  // namespace support
