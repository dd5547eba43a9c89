#pragma once
// The command handler: the pages call named commands with a JSON object of
// arguments and get a JSON answer or an error text. Quick commands run on the
// main thread inside the handler; the others run as tasks of the runtime.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // label of the calling window
};

// A command's value, or the error text the page's call rejects with.
using Answer = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(Answer)>;
using Body = std::function<Answer(const Call&)>;

// Blocking: a task whose body waits for minutes (a download, a browser
// sign-in); it runs on the blocking pool so that it never holds one of the
// few worker threads that every other task and timer needs.
enum class Runs { MainThread, Task, Blocking };

struct Command {
  Runs runs = Runs::MainThread;
  Body body;
};

class CommandTable {
 public:
  void add(std::string name, Runs runs, Body body);
  // Exact, case-sensitive lookup.
  const Command* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Runs one call. Returns false when the name is not in the table (nothing
// else happens; the caller answers not_found_text). A task command returns
// true at once and answers through `respond` from a runtime thread.
bool dispatch(const CommandTable& table, Call call, Responder respond);

// The shell's standard texts.
std::string not_found_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Argument readers giving the standard texts.
std::expected<uint64_t, std::string> arg_u64(const Call& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key);
std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key);
// Null or a missing key mean none.
std::expected<std::optional<std::string>, std::string> arg_optional_string(const Call& call, std::string_view key);
// The raw value of a required key.
std::expected<nlohmann::json, std::string> arg_value(const Call& call, std::string_view key);

}  // namespace support
