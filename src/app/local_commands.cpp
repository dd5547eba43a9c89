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
#include "platform/key_tap.hpp"
#include "platform/permissions.hpp"
#include "speech/preload.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace app {
namespace {

using nlohmann::json;

// Every command body reaches the application state through this helper; a missing state stops the
// process instead of returning an error.
std::shared_ptr<store::AppState> state() {
  auto s = store::app_state();
  if (!s) support::internal_error("a command ran before the application state was registered");
  return s;
}

// Parses compact JSON text, so machine_info can build its object from the number format_f64
// produced.
nlohmann::ordered_json raw(const std::string& compact_json) { return nlohmann::ordered_json::parse(compact_json); }

support::Reply app_info(const support::Call&) {
  nlohmann::ordered_json j;
  j["version"] = support::config().version;
  // Made lossy so that a data directory whose bytes are not UTF-8 still fits in the JSON reply.
  j["data_dir"] = support::utf8_lossy(state()->data_dir.string());
  return j;
}

support::Reply get_settings(const support::Call&) {
  return store::settings_to_json(state()->settings_copy());
}

support::Reply save_settings(const std::shared_ptr<speech::LocalEngine>& engine, const support::Call& call) {
  auto value = support::arg_value(call, "settings");
  // Steps run in this order: read the argument, validate it, write the file, then apply the
  // change. A failed write returns before the hotkey, the preload or the in-memory settings
  // change.
  if (!value) return std::unexpected(std::move(value.error()));
  auto settings = store::settings_from_json(*value);
  if (!settings) return support::fail(support::invalid_args_text(call.name, "settings", settings.error().message));
  auto st = state();
  if (auto w = store::write_settings_file(st->settings_path, *settings); !w) return std::unexpected(std::move(w.error()));
  // The hotkey choice is published first because the dictation side reads it from HOTKEY_CHOICE,
  // not from the settings.
  dictation::HOTKEY_CHOICE.store(static_cast<uint8_t>(settings->hotkey));
  speech::preload_selected_model(engine, *settings);
  // The in-memory settings are replaced last; the reply nullptr becomes a JSON null.
  st->replace_settings(std::move(*settings));
  return nullptr;
}

support::Reply get_history(const support::Call&) {
  auto st = state();
  std::vector<store::Dictation> copy;
  {
    std::lock_guard lk(st->history_lock);
    // The entries are copied under the lock and serialized after it is released, so the lock is
    // held only for the copy.
    copy = st->history.entries;
  }
  return store::dictations_json(copy);
}

support::Reply delete_dictation(uint64_t at) {
  auto st = state();
  std::lock_guard lk(st->history_lock);
  // The removal result says whether an entry at `at` was found; an error means the history could
  // not be changed, and false means nothing was found, which is reported as already deleted.
  auto removed = store::remove_dictation(st->history, at);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return support::fail("That dictation was already deleted");
  return nullptr;
}

support::Reply clear_history(const support::Call&) {
  auto st = state();
  std::lock_guard lk(st->history_lock);
  // The history lock is held through the clearing, so no other history command sees a half-cleared
  // list.
  return support::null_reply(store::clear_dictations(st->history));
}

support::Reply set_launch_at_login(bool enabled) { return support::null_reply(platform::set_login_item(enabled)); }

support::Reply reveal_data_folder(const support::Call&) {
  (void)platform::open_folder(state()->data_dir.string());
  return nullptr;
}

support::Reply machine_info(const support::Call&) {
  return raw("{\"ram_gb\":" + support::format_f64(platform::total_ram_gb()) + "}");
}

support::Reply get_permissions(const support::Call&) {
  // Each permission is one bit of the flags; the three booleans are set before the Wayland part
  // reads them back.
  const uint32_t flags = platform::permission_flags();
  nlohmann::ordered_json j;
  j["accessibility"] = (flags & platform::kAccessibility) != 0;
  j["input_monitoring"] = (flags & platform::kInputMonitoring) != 0;
  j["microphone"] = (flags & platform::kMicrophone) != 0;
  // On a Wayland desktop each card comes with the facts the pages word: the
  // mechanism found, what is missing, the chord, the desktop and the command
  // its shortcut runs; `needs_action` says which missing ones stop dictation
  // until the user acts (a prompt still to come does not).
  const platform::WaylandPermissions cards = platform::permission_cards(dictation::HOTKEY_CHOICE.load());
  if (!cards.wayland) return j;
  const auto& paste = cards.accessibility;
  const auto& hotkey = cards.input_monitoring;
  nlohmann::ordered_json facts;
  facts["desktop"] = cards.desktop;
  facts["program"] = cards.program;
  facts["accessibility"] = {{"keys", platform::fact_name(paste.keys)},
                            {"missing", platform::fact_name(paste.missing)},
                            {"consent", platform::fact_name(paste.consent)},
                            {"focus_named", paste.focus_named}};
  facts["input_monitoring"] = {{"heard", platform::fact_name(hotkey.heard)}, {"chord", hotkey.chord}};
  j["cards"] = facts;
  // A card asks for action only when its own check says so and the permission is not already
  // granted.
  j["needs_action"] = {{"accessibility", paste.needs_action && !j["accessibility"].get<bool>()},
                       {"input_monitoring", hotkey.needs_action && !j["input_monitoring"].get<bool>()}};
  return j;
}

// Where the hotkey comes from, for the settings screen (the page words it).
support::Reply get_hotkey_route(const support::Call&) {
  const platform::HotkeyRouteInfo info = platform::hotkey_route();
  nlohmann::ordered_json j;
  j["route"] = platform::route_name(info.route);
  j["press_only"] = info.press_only;
  // The X11 route needs no program name, so that field is empty there.
  j["program"] = info.route == platform::HotkeyRoute::X11 ? std::string() : platform::hotkey_program();
  j["chords"] = nlohmann::ordered_json::array();
  for (const auto& c : info.chords) j["chords"].push_back(c);
  return j;
}

support::Reply request_permission(const std::string& kind) {
  platform::request_permission(kind.c_str());
  return nullptr;
}

support::Reply request_microphone(const support::Call&) {
  // There is no prompt to wait for here: the answer is whether an input
  // device can be used.
  auto granted = support::runtime::spawn_blocking([] { return platform::microphone_granted(); });
  // The probe runs on the blocking pool, and this task waits for its answer.
  return granted.get();
}

}  // namespace

void register_local_commands(support::CommandTable& table, std::shared_ptr<speech::LocalEngine> engine) {
  // Every command below is registered in the "app" group.
  support::CommandGroup t(table, "app");
  t.add("app_info", support::Runs::MainThread, app_info);
  t.add("get_settings", support::Runs::MainThread, get_settings);
  // The lambda holds its own shared pointer, so the engine lives as long as the table entry.
  t.add("save_settings", support::Runs::MainThread,
        [engine](const support::Call& call) { return save_settings(engine, call); });
  t.add("platform_name", support::Runs::MainThread, [](const support::Call&) -> support::Reply { return "linux"; });
  t.add("machine_info", support::Runs::MainThread, machine_info);
  t.add("get_history", support::Runs::MainThread, get_history);
  t.add("delete_dictation", support::Runs::MainThread,
        [](const support::Call& call) { return support::with_args<uint64_t>(call, {"at"}, delete_dictation); });
  t.add("clear_history", support::Runs::MainThread, clear_history);
  t.add("get_launch_at_login", support::Runs::MainThread, [](const support::Call&) -> support::Reply { return platform::login_item_enabled(); });
  t.add("set_launch_at_login", support::Runs::MainThread,
        [](const support::Call& call) { return support::with_args<bool>(call, {"enabled"}, set_launch_at_login); });
  t.add("reveal_data_folder", support::Runs::MainThread, reveal_data_folder);
  // The first answer after start waits for the first microphone probe.
  t.add("get_permissions", support::Runs::Blocking, get_permissions);
  t.add("get_hotkey_route", support::Runs::MainThread, get_hotkey_route);
  t.add("request_permission", support::Runs::MainThread,
        [](const support::Call& call) { return support::with_args<std::string>(call, {"kind"}, request_permission); });
  // Registered as a task, so its wait for the blocking probe happens off the main thread.
  t.add("request_microphone", support::Runs::Task, request_microphone);
}

}  // namespace app
