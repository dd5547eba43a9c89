#pragma once
// The command handler: the pages call named commands with a JSON object of
// arguments and get a JSON answer or an error text. Quick commands run on the
// main thread inside the handler; the others run as tasks of the runtime.
//
// Command bodies return the error value; the handler alone turns a failure
// into the page's text and writes the one diagnostic line about it.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace support {

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // label of the calling window
};

// What a command body gives back: its value, or the error it failed with.
using Reply = Result<nlohmann::ordered_json>;
// What the page gets: the value, or the error's text its call rejects with.
using Answer = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(Answer)>;
using Body = std::function<Reply(const Call&)>;

// Blocking: a task whose body waits for minutes (a download, a browser
// sign-in); it runs on the blocking pool so that it never holds one of the
// few worker threads that every other task and timer needs.
enum class Runs { MainThread, Task, Blocking };

struct Command {
  Runs runs = Runs::MainThread;
  Body body;
  std::string tag;  // the subsystem's tag on the line that logs a failure
};

class CommandTable {
 public:
  void add(std::string tag, std::string name, Runs runs, Body body);
  // Exact, case-sensitive lookup.
  const Command* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// One subsystem's commands: failures are logged under its tag.
class CommandGroup {
 public:
  CommandGroup(CommandTable& table, std::string tag) : table_(table), tag_(std::move(tag)) {}
  void add(std::string name, Runs runs, Body body) { table_.add(tag_, std::move(name), runs, std::move(body)); }

 private:
  CommandTable& table_;
  std::string tag_;
};

// Runs one call. Returns false when the name is not in the table (nothing
// else happens; the caller answers not_found_text). A task command returns
// true at once and answers through `respond` from a runtime thread.
bool dispatch(const CommandTable& table, Call call, Responder respond);

// The one adapter from a body's reply to the page's answer: a failure is
// written to stderr as "[tag] name failed: message: cause: ..." (values of
// secret arguments hidden) and answered with the error's own text.
[[nodiscard]] Answer answer_of(const Command& command, const Call& call, Reply reply);

// Null for success, or the error.
Reply null_reply(Result<void> done);

// The value written with `write` (a record to its JSON form), or the error.
template <class T, class W>
Reply reply(Result<T> result, W write) {
  if (!result) return std::unexpected(std::move(result.error()));
  return write(*result);
}

// The shell's standard texts.
std::string not_found_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Argument readers giving the standard texts.
Result<uint64_t> arg_u64(const Call& call, std::string_view key);
Result<bool> arg_bool(const Call& call, std::string_view key);
Result<std::string> arg_string(const Call& call, std::string_view key);
// Null or a missing key mean none.
Result<std::optional<std::string>> arg_optional_string(const Call& call, std::string_view key);
// The raw value of a required key.
Result<nlohmann::json> arg_value(const Call& call, std::string_view key);

template <class T>
Result<T> read_arg(const Call& call, std::string_view key) = delete;
template <>
inline Result<uint64_t> read_arg<uint64_t>(const Call& call, std::string_view key) {
  return arg_u64(call, key);
}
template <>
inline Result<bool> read_arg<bool>(const Call& call, std::string_view key) {
  return arg_bool(call, key);
}
template <>
inline Result<std::string> read_arg<std::string>(const Call& call, std::string_view key) {
  return arg_string(call, key);
}
template <>
inline Result<std::optional<std::string>> read_arg<std::optional<std::string>>(const Call& call, std::string_view key) {
  return arg_optional_string(call, key);
}
template <>
inline Result<nlohmann::json> read_arg<nlohmann::json>(const Call& call, std::string_view key) {
  return arg_value(call, key);
}

// Reads the arguments `keys` as the types T... and calls `body` with their
// values; the first missing or malformed one, in the order of `keys`, is the
// reply instead and the body does not run.
template <class... T, class F>
Reply with_args(const Call& call, const std::array<std::string_view, sizeof...(T)>& keys, F&& body) {
  auto read = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Result<T>...>{read_arg<T>(call, keys[I])...};  // read in order
  }(std::index_sequence_for<T...>{});
  std::optional<Error> first;
  std::apply([&](const auto&... r) { ((first || r ? void() : void(first = r.error())), ...); }, read);
  if (first) return std::unexpected(std::move(*first));
  return std::apply([&](auto&... r) -> Reply { return body(std::move(*r)...); }, read);
}

}  // namespace support
