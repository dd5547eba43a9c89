#include "app/setup.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "support/app_config.hpp"
#include "store/app_state.hpp"
#include "account/session.hpp"
#include "app/commands.hpp"
#include "app/local_backend.hpp"
#include "app/run.hpp"
#include "dictation/controller.hpp"
#include "dictation/hotkey_choice.hpp"
#include "dictation/overlay.hpp"
#include "dictation/hotkey_event.hpp"
#include "dictation/hotkey_listener.hpp"
#include "platform/hotkey_socket.hpp"
#include "platform/key_tap.hpp"
#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "platform/synthetic_keys.hpp"
#include "shell/gtk/shell.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/preload.hpp"
#include "shell/windows.hpp"
#include "store/history.hpp"
#include "store/install_record.hpp"
#include "store/settings.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "update/update_commands.hpp"

namespace app {
namespace {

support::Result<void> build_tray() {
  const std::vector<shell::gtk::TrayEntry> entries = {
      {"open", "Settings\u2026"},
      {"updates", "Check for Updates\u2026"},
      {"", ""},
      {"quit", "Quit"},
  };
  return shell::gtk::build_tray(support::config().product_name, entries, [](std::string_view id) {
    on_menu_event(id, [](int code) { shell::gtk::request_exit(code); });
  });
}

}  // namespace

bool has_autostart_flag(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--autostart"; });
}

bool should_show_main(const ShowMainInputs& in) {
  if (!in.autostart || !in.onboarded) return true;
  if (!in.session_loaded || !in.session_loaded()) return true;
  if (!in.speech_ready || !in.speech_ready()) return true;
  if (!in.input_monitoring || !in.input_monitoring()) return true;
  return false;
}

bool speech_engine_ready(const store::Settings& settings,
                         const std::function<bool(const std::string& local_model)>& chosen_model_installed) {
  if (settings.stt_provider == store::SttProvider::Sarvam) return true;
  return chosen_model_installed && chosen_model_installed(settings.local_model);
}

support::Result<CommandServices> setup_app(const std::vector<std::string>& args) {
  const support::AppConfig& cfg = support::config();

  // Activation policy: every GTK application is a regular one.
  // Configuration and data directory.
  auto config_dir = platform::config_dir(cfg.identifier);
  if (!config_dir) return support::fail("The configuration folder could not be found", config_dir.error());
  const auto settings_path = *config_dir / "settings.json";
  auto data_dir_result = platform::data_dir(cfg.identifier);
  if (!data_dir_result) return support::fail("The data folder could not be found", data_dir_result.error());
  const std::filesystem::path data_dir = *data_dir_result;

  // Install check with the displayed version; a reinstall resets.
  auto executable = platform::current_executable();
  store::InstallCheckInput install;
  install.data_dir = data_dir;
  if (executable) install.executable = *executable;
  install.version = cfg.version;
  install.application_dirs = store::application_dirs(platform::home_dir());
  // The Debian package's name (cmake/package.cmake).
  install.installed_by_package = executable && platform::installed_by_package(*executable, "quillora");
  const bool reinstalled = store::check_install(install);
  if (reinstalled) store::reset_after_reinstall(data_dir);

  // An installed copy starts the local back end it carries when the
  // configuration points at the loopback address and none runs there.
  if (executable) start_local_backend_beside(cfg.backend_url, *executable);

  // The speech library's logging stays quiet; downloaded models live in the
  // data directory. One engine serves the dictations, the commands and the
  // preload.
  speech::install_log_silencing();
  CommandServices services = system_command_services(speech::ModelFolder{.dir = data_dir / "models"});
  const auto engine = services.engine;

  // The stored session (none when unusable) and where it lives.
  account::load_session(data_dir);

  // Settings (defaults in memory when unusable); a reinstall sends an
  // onboarded user back to the guide.
  store::Settings settings = store::read_settings_file(settings_path);
  if (reinstalled && settings.onboarded) {
    settings.onboarded = false;
    settings.local_model = "auto";
    (void)store::write_settings_file(settings_path, settings);
  }

  // The key the listener waits for.
  dictation::HOTKEY_CHOICE.store(static_cast<uint8_t>(settings.hotkey));

  // Whether this start shows the main window.
  ShowMainInputs show;
  show.autostart = has_autostart_flag(args);
  show.onboarded = settings.onboarded;
  show.session_loaded = [] { return account::has_session(); };
  show.speech_ready = [&settings, &models = services.models] {
    return speech_engine_ready(settings, [&models](const std::string& local_model) {
      return speech::is_model_installed(models, speech::resolve_local_model(models, local_model));
    });
  };
  show.input_monitoring = [] { return platform::input_monitoring_granted(); };
  const bool show_main = should_show_main(show);

  // The chosen on-device model loads in the background.
  (void)speech::preload_selected_model(engine, settings);

  // History (empty when unusable; nothing written).
  store::History history;
  history.path = data_dir / "history.json";
  history.entries = store::read_history_file(history.path);

  // The shared HTTP client and the managed state.
  auto state = std::make_shared<store::AppState>();
  state->settings = std::move(settings);
  state->settings_path = settings_path;
  state->data_dir = data_dir;
  state->http_client = support::HttpClient();
  state->history = std::move(history);
  store::register_app_state(state);

  // Session refresh, now and hourly.
  (void)account::spawn_session_refresh_task();

  // Tray.
  if (auto tray = build_tray(); !tray) return support::fail("The tray could not be built", tray.error());

  // The overlay lets every click through.
  if (auto backend = shell::window_backend(); backend && backend->exists("overlay")) {
    backend->set_ignore_cursor("overlay", true);
    dictation::place_overlay(backend.get());
  }

  // The hotkey channel and its listener.
  auto [hotkey_events, hotkey_receiver] = dictation::make_hotkey_channel();
  dictation::run_hotkey_listener(std::move(hotkey_events));
  dictation::run_controller(std::move(hotkey_receiver), engine);
  // The compositor's key bindings reach us through quillora-hotkey.
  auto commands = platform::serve_hotkey_commands(
      support::config().identifier,
      [](platform::HotkeyCommand command, int64_t stamp_ns) { platform::deliver_hotkey_command(command, stamp_ns); });
  if (commands) {
    // Serves for the life of the process, which ends without unwinding.
    (void)commands->release();
  } else {
    support::log("hotkey", "hotkey commands cannot reach this copy: " + commands.error().chain());
  }
  platform::prepare_paste_keys();

  // Update checks.
  update::spawn_update_check_task();

  if (show_main) shell::show_main_window();
  return services;
}

}  // namespace app
