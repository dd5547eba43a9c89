/*
 * Starts the built application as a child process for a test. Its environment is built in layers:
 * the desktop's variables, then the temporary home's, then inspector and backtrace settings, then
 * the caller's overrides, with a later layer winning on a clashing key. AppHome supplies the
 * private HOME and runtime folder and can seed a stored session. AppInstance owns the process and
 * stops it when destroyed, and page() reaches the inspector only when it was enabled at start.
 */
#include "support/app_instance.hpp"

#include <sys/stat.h>

#include "account/session.hpp"

namespace testsupport {

std::filesystem::path quillora_binary() { return std::filesystem::path(QUILLORA_BINARY_DIR) / "quillora"; }

std::filesystem::path hotkey_binary() { return std::filesystem::path(QUILLORA_BINARY_DIR) / "quillora-hotkey"; }

std::filesystem::path app_copy(const std::string& target) { return std::filesystem::path(QUILLORA_BINARY_DIR) / "tests" / target; }

AppHome::AppHome() {
  std::filesystem::create_directories(dir_.path() / "run");
  // The runtime folder is made owner-only (0700), which XDG_RUNTIME_DIR requires of its user's
  // folder.
  chmod((dir_.path() / "run").c_str(), 0700);
}

std::filesystem::path AppHome::data_dir() const { return dir_.path() / ".local/share/com.vantorel.app"; }

void AppHome::write_offline_session(const std::string& email, const std::string& name) const {
  account::Session session;
  session.access_token = "access";
  session.refresh_token = "refresh";
  // Expires one hour after now, so the session reads as unexpired for the length of a test.
  session.expires_at = account::now_seconds() + 3600;
  session.user.id = "user-1";
  session.user.email = email;
  session.user.name = name;
  write_all(data_dir() / "auth.json", account::session_file_text(session));
}

EnvChanges AppHome::environment() const {
  // The XDG variables set to nullopt are removed from the outer environment, so the application
  // derives its folders from the temporary HOME.
  return {
      {"HOME", dir_.path().string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
      {"XDG_DATA_DIRS", std::nullopt},
      {"XDG_CONFIG_DIRS", std::nullopt},
  };
}

AppInstance::AppInstance(const VirtualDisplay& display, const AppHome& home, AppOptions options)
    : AppInstance(display.environment(), home, std::move(options)) {}

AppInstance::AppInstance(const EnvChanges& desktop, const AppHome& home, AppOptions options) {
  EnvChanges env = desktop;
  for (const auto& [k, v] : home.environment()) env[k] = v;
  // Removed first so an inspector address in the desktop layer is not inherited when
  // options.inspector is false.
  env["WEBKIT_INSPECTOR_HTTP_SERVER"] = std::nullopt;
  if (options.inspector) {
    port_ = free_port();
    env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(port_);
  }
  env["GGML_NO_BACKTRACE"] = "1";
  for (const auto& [k, v] : options.env) env[k] = v;
  // argv[0] is the program path, and an empty options.executable selects this build's quillora
  // binary.
  std::vector<std::string> argv{(options.executable.empty() ? quillora_binary() : options.executable).string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = ChildProcess(argv, env, log_dir_.path() / "app.log");
}

AppInstance::~AppInstance() { process_.stop(); }

std::expected<std::unique_ptr<PageInspector>, std::string> AppInstance::page(const std::string& url_part,
                                                                             std::chrono::milliseconds timeout) {
  // port_ stays 0 unless the inspector was requested at start, so 0 means there is nothing to
  // connect to.
  if (!port_) return std::unexpected(std::string("started without the inspector"));
  auto page = PageInspector::connect(port_, url_part, timeout);
  // A failed connect keeps its error and appends the thread states read for the child's pid.
  if (!page) return std::unexpected(page.error() + "\nthe application's threads:\n" + thread_states(process_.pid()));
  return page;
}

}  // namespace testsupport
