// Bodies of the settings, history, permission, launch-at-login and
// app-information commands.
#include <future>

#include "support/app_config.hpp"
#include "store/app_state.hpp"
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

std::shared_ptr<store::AppState> state() {
  auto s = store::app_state();
  if (!s) support::internal_error("a command ran before the application state was registered");
  return s;
}

nlohmann::ordered_json raw(const std::string& compact_json) { return nlohmann::ordered_json::parse(compact_json); }

support::Answer app_info(const support::Call&) {
  nlohmann::ordered_json j;
  j["version"] = support::config().version;
  j["data_dir"] = support::utf8_lossy(state()->data_dir.string());
  return j;
}

support::Answer get_settings(const support::Call&) {
  return store::settings_to_json(state()->settings_copy());
}

support::Answer save_settings(const std::shared_ptr<speech::LocalEngine>& engine, const support::Call& call) {
  auto value = support::arg_value(call, "settings");
  if (!value) return std::unexpected(value.error());
  auto settings = store::settings_from_json(*value);
  if (!settings) return std::unexpected(support::invalid_args_text(call.name, "settings", settings.error().message));
  auto st = state();
  if (auto w = store::write_settings_file(st->settings_path, *settings); !w) return std::unexpected(w.error().text());
  dictation::HOTKEY_CHOICE.store(static_cast<uint8_t>(settings->hotkey));
  speech::preload_selected_model(engine, *settings);
  st->replace_settings(std::move(*settings));
  return nullptr;
}

support::Answer get_history(const support::Call&) {
  auto st = state();
  std::vector<store::Dictation> copy;
  {
    std::lock_guard lk(st->history_lock);
    copy = st->history.entries;
  }
  return store::dictations_json(copy);
}

support::Answer delete_dictation(const support::Call& call) {
  auto at = support::arg_u64(call, "at");
  if (!at) return std::unexpected(at.error());
  auto st = state();
  std::lock_guard lk(st->history_lock);
  auto removed = store::remove_dictation(st->history, *at);
  if (!removed) return std::unexpected(removed.error().text());
  if (!*removed) return std::unexpected(std::string("That dictation was already deleted"));
  return nullptr;
}

support::Answer clear_history(const support::Call&) {
  auto st = state();
  std::lock_guard lk(st->history_lock);
  st->history.entries.clear();
  if (auto w = store::write_history_file(st->history); !w) return std::unexpected(w.error().text());
  return nullptr;
}

support::Answer set_launch_at_login(const support::Call& call) {
  auto enabled = support::arg_bool(call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (auto r = platform::set_login_item(*enabled); !r) return std::unexpected(r.error().text());
  return nullptr;
}

support::Answer reveal_data_folder(const support::Call&) {
  (void)platform::open_folder(state()->data_dir.string());
  return nullptr;
}

support::Answer machine_info(const support::Call&) {
  return raw("{\"ram_gb\":" + support::format_f64(platform::total_ram_gb()) + "}");
}

support::Answer get_permissions(const support::Call&) {
  const uint32_t flags = platform::permission_flags();
  nlohmann::ordered_json j;
  j["accessibility"] = (flags & platform::kAccessibility) != 0;
  j["input_monitoring"] = (flags & platform::kInputMonitoring) != 0;
  j["microphone"] = (flags & platform::kMicrophone) != 0;
  return j;
}

support::Answer request_permission(const support::Call& call) {
  auto kind = support::arg_string(call, "kind");
  if (!kind) return std::unexpected(kind.error());
  platform::request_permission(kind->c_str());
  return nullptr;
}

support::Answer request_microphone(const support::Call&) {
  // There is no prompt to wait for here: the answer is whether an input
  // device can be used.
  auto granted = support::runtime::spawn_blocking([] { return platform::microphone_granted(); });
  return granted.get();
}

}  // namespace

void register_local_commands(support::CommandTable& t, std::shared_ptr<speech::LocalEngine> engine) {
  t.add("app_info", support::Runs::MainThread, app_info);
  t.add("get_settings", support::Runs::MainThread, get_settings);
  t.add("save_settings", support::Runs::MainThread,
        [engine](const support::Call& call) { return save_settings(engine, call); });
  t.add("platform_name", support::Runs::MainThread, [](const support::Call&) -> support::Answer { return "linux"; });
  t.add("machine_info", support::Runs::MainThread, machine_info);
  t.add("get_history", support::Runs::MainThread, get_history);
  t.add("delete_dictation", support::Runs::MainThread, delete_dictation);
  t.add("clear_history", support::Runs::MainThread, clear_history);
  t.add("get_launch_at_login", support::Runs::MainThread, [](const support::Call&) -> support::Answer { return platform::login_item_enabled(); });
  t.add("set_launch_at_login", support::Runs::MainThread, set_launch_at_login);
  t.add("reveal_data_folder", support::Runs::MainThread, reveal_data_folder);
  t.add("get_permissions", support::Runs::MainThread, get_permissions);
  t.add("request_permission", support::Runs::MainThread, request_permission);
  t.add("request_microphone", support::Runs::Task, request_microphone);
}

}  // namespace app
