// Bodies of the settings, history, permission, launch-at-login and
// app-information commands.
#include <future>

#include "app/app_config.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "dictation/hotkey_choice.hpp"
#include "platform/login_item.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "speech/preload.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace app {
namespace {

using nlohmann::json;

std::shared_ptr<AppState> state() {
  auto s = app_state();
  if (!s) support::internal_error("a command ran before the application state was registered");
  return s;
}

nlohmann::ordered_json raw(const std::string& compact_json) { return nlohmann::ordered_json::parse(compact_json); }

Answer app_info(const Call&) {
  nlohmann::ordered_json j;
  j["version"] = config().version;
  j["data_dir"] = support::utf8_lossy(state()->data_dir.string());
  return j;
}

Answer get_settings(const Call&) {
  return store::settings_to_json(state()->settings_copy());
}

Answer save_settings(const Call& call) {
  auto value = arg_value(call, "settings");
  if (!value) return std::unexpected(value.error());
  auto settings = store::settings_from_json(*value);
  if (!settings) return std::unexpected(invalid_args_text(call.name, "settings", settings.error().message));
  auto st = state();
  if (auto w = store::write_settings_file(st->settings_path, *settings); !w) return std::unexpected(w.error().text());
  dictation::HOTKEY_CHOICE.store(static_cast<uint8_t>(settings->hotkey));
  speech::preload_selected_model(*settings);
  st->replace_settings(std::move(*settings));
  return nullptr;
}

Answer get_history(const Call&) {
  auto st = state();
  std::vector<store::Dictation> copy;
  {
    std::lock_guard lk(st->history_lock);
    copy = st->history.entries;
  }
  return raw(store::write_dictations(copy));
}

Answer delete_dictation(const Call& call) {
  auto at = arg_u64(call, "at");
  if (!at) return std::unexpected(at.error());
  auto st = state();
  std::lock_guard lk(st->history_lock);
  auto removed = store::remove_dictation(st->history, *at);
  if (!removed) return std::unexpected(removed.error().text());
  if (!*removed) return std::unexpected(std::string("That dictation was already deleted"));
  return nullptr;
}

Answer clear_history(const Call&) {
  auto st = state();
  std::lock_guard lk(st->history_lock);
  st->history.entries.clear();
  if (auto w = store::write_history_file(st->history); !w) return std::unexpected(w.error().text());
  return nullptr;
}

Answer set_launch_at_login(const Call& call) {
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (auto r = platform::set_login_item(*enabled); !r) return std::unexpected(r.error().text());
  return nullptr;
}

Answer reveal_data_folder(const Call&) {
  (void)platform::open_folder(state()->data_dir.string());
  return nullptr;
}

Answer machine_info(const Call&) {
  return raw("{\"ram_gb\":" + support::format_f64(platform::total_ram_gb()) + "}");
}

Answer get_permissions(const Call&) {
  const uint32_t flags = platform::permission_flags();
  nlohmann::ordered_json j;
  j["accessibility"] = (flags & platform::kAccessibility) != 0;
  j["input_monitoring"] = (flags & platform::kInputMonitoring) != 0;
  j["microphone"] = (flags & platform::kMicrophone) != 0;
  return j;
}

Answer request_permission(const Call& call) {
  auto kind = arg_string(call, "kind");
  if (!kind) return std::unexpected(kind.error());
  platform::request_permission(kind->c_str());
  return nullptr;
}

Answer request_microphone(const Call&) {
  // There is no prompt to wait for here: the answer is whether an input
  // device can be used.
  auto granted = support::runtime::spawn_blocking([] { return platform::microphone_granted(); });
  return granted.get();
}

}  // namespace

void register_local_commands(CommandTable& t) {
  t.add("app_info", Runs::MainThread, app_info);
  t.add("get_settings", Runs::MainThread, get_settings);
  t.add("save_settings", Runs::MainThread, save_settings);
  t.add("platform_name", Runs::MainThread, [](const Call&) -> Answer { return "linux"; });
  t.add("machine_info", Runs::MainThread, machine_info);
  t.add("get_history", Runs::MainThread, get_history);
  t.add("delete_dictation", Runs::MainThread, delete_dictation);
  t.add("clear_history", Runs::MainThread, clear_history);
  t.add("get_launch_at_login", Runs::MainThread, [](const Call&) -> Answer { return platform::login_item_enabled(); });
  t.add("set_launch_at_login", Runs::MainThread, set_launch_at_login);
  t.add("reveal_data_folder", Runs::MainThread, reveal_data_folder);
  t.add("get_permissions", Runs::MainThread, get_permissions);
  t.add("request_permission", Runs::MainThread, request_permission);
  t.add("request_microphone", Runs::Task, request_microphone);
}

}  // namespace app
