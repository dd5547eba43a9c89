#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/app_config.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "shell/events.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/windows.hpp"
#include "platform/hotkey_socket.hpp"
#include "speech/local_engine.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace app {
namespace {

constexpr size_t kConfigStack = 8u * 1024u * 1024u;

// Threads are not joined and nothing is saved at exit: every file was written
// when its change happened. Static destructors would race the detached
// threads, so the process ends here.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

struct ConfigBuild {
  bool ok = false;
  std::string failure;
};

void* build_config(void* arg) {
  auto* out = static_cast<ConfigBuild*>(arg);
  try {
    (void)support::config();
    out->ok = true;
  } catch (const std::exception& e) {
    out->failure = e.what();
  } catch (...) {
    out->failure = "unknown failure";
  }
  return nullptr;
}

// The generated configuration is one large straight-line constructor; it gets
// a thread with a big stack of its own, and the main thread waits for it.
void build_config_on_big_stack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigStack) != 0) {
    support::internal_error("unable to create thread with 8MiB stack");
  }
  ConfigBuild result;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_config, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) support::internal_error("unable to create thread with 8MiB stack");
  if (pthread_join(thread, nullptr) != 0) support::internal_error("waiting for the configuration thread failed");
  if (!result.ok) {
    support::log("app", "building the configuration failed: " + result.failure);
    end_process(101);
  }
}

// What the setup step made for the rest of the run; touched on the main
// thread only.
struct Running {
  std::shared_ptr<speech::LocalEngine> engine;
  std::optional<support::CommandTable> commands;
};

void handle_command(const Running& running, std::string name, nlohmann::json args, std::string window,
                    shell::gtk::CommandResponder respond) {
  support::Call call{name, std::move(args), std::move(window)};
  // The pages load after the setup step; a call before it finds no command.
  if (!running.commands || !support::dispatch(*running.commands, std::move(call), respond))
    respond(std::unexpected(support::not_found_text(name)));
}

void exit_app(int code) { shell::gtk::request_exit(code); }

// Where no tray shows the icon, the main window offers its menu: the page
// asks whether the tray is shown and runs the menu's entries through these.
void register_tray_commands(support::CommandTable& table) {
  support::CommandGroup t(table, "app");
  t.add("tray_shown", support::Runs::MainThread,
            [](const support::Call&) -> support::Reply { return shell::gtk::tray_shown(); });
  t.add("tray_action", support::Runs::MainThread, [](const support::Call& call) -> support::Reply {
    auto id = support::arg_string(call, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id != "open" && *id != "updates" && *id != "quit")
      return support::fail(support::invalid_args_text(call.name, "id", "no tray menu entry is called \"" + *id + "\""));
    on_menu_event(*id, exit_app);
    return nullptr;
  });
}

constexpr const char* kUsage =
    "Usage: quillora [--autostart]\n"
    "       quillora --hotkey press|release|toggle\n"
    "       quillora --help | --version\n"
    "\n"
    "Push-to-talk dictation: hold the dictation key, speak, and the words are typed\n"
    "where you type. A second start brings the running copy's window forward.\n"
    "\n"
    "  --autostart   the start at login: the window stays hidden when all is set up\n"
    "  --hotkey WHAT hands a key press, release or toggle from the desktop's key\n"
    "                bindings to the running copy\n"
    "  --help        prints this and exits\n"
    "  --version     prints the version and exits\n";

}  // namespace

void on_menu_event(std::string_view id, const std::function<void(int)>& exit_app) {
  if (id == "open") {
    shell::show_main_window();
  } else if (id == "updates") {
    shell::show_main_window();
    shell::emit("main", "check-updates", nullptr);
  } else if (id == "quit") {
    exit_app(0);
  }
}

bool on_close_requested(std::string_view label) {
  if (label != "main") return false;
  if (auto backend = shell::window_backend()) backend->hide("main");
  return true;
}

void on_exit(speech::LocalEngine* engine) {
  if (engine) engine->release();
}

int run_app(int argc, char** argv) {
  // The key went down or up before this process started: stamped first.
  const int64_t started = platform::hotkey_stamp_now();
  std::vector<std::string> args(argv, argv + argc);
  // `quillora --hotkey press|release|toggle`, as `quillora-hotkey` does: the
  // compositor's key binding hands the key to the running copy; this one
  // ends at once.
  if (args.size() >= 2 && args[1] == "--hotkey") {
    const std::string word = args.size() >= 3 ? args[2] : "";
    const auto command = platform::parse_hotkey_command(word);
    if (!command) {
      std::fprintf(stderr, "quillora: --hotkey takes \"press\", \"release\" or \"toggle\", not \"%s\"\n",
                   word.c_str());
      end_process(1);
    }
    build_config_on_big_stack();
    auto sent = platform::send_hotkey_command(support::config().identifier, *command, started);
    if (!sent) {
      std::fprintf(stderr, "quillora: %s\n", sent.error().chain().c_str());
      end_process(1);
    }
    end_process(0);
  }
  // Answered without starting anything or reaching the running copy.
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::fputs(kUsage, stdout);
    end_process(0);
  }
  if (args.size() >= 2 && args[1] == "--version") {
    build_config_on_big_stack();
    std::printf("%s %s\n", support::config().product_name.c_str(), support::config().version.c_str());
    end_process(0);
  }
  // Lives as long as the process: it ends without unwinding.
  auto running = std::make_shared<Running>();
  shell::gtk::Hooks hooks;
  hooks.setup = [args, running]() -> support::Result<void> {
    auto services = setup_app(args);
    if (!services) return std::unexpected(std::move(services.error()));
    running->engine = services->engine;
    running->commands.emplace(make_command_table(*services));
    register_tray_commands(*running->commands);
    return {};
  };
  hooks.close_requested = on_close_requested;
  hooks.command = [running](std::string name, nlohmann::json args, std::string window,
                            shell::gtk::CommandResponder respond) {
    handle_command(*running, std::move(name), std::move(args), std::move(window), std::move(respond));
  };
  hooks.reopen = [] { shell::show_main_window(); };
  hooks.exiting = [running] { on_exit(running->engine.get()); };
  build_config_on_big_stack();
  auto status = shell::gtk::run(support::config(), std::move(hooks));
  if (!status) {
    // No display to show windows on: the user's setting, not a crash.
    std::fprintf(stderr, "quillora: %s\n", status.error().chain().c_str());
    end_process(1);
  }
  end_process(*status);
}

}  // namespace app
