#pragma once
// The desktop shell on GTK 3 + WebKitGTK: windows by label from the
// configuration, the embedded pages on the quillora:// scheme, the page
// bridge, events, the tray and single-instance start. This header is free of
// GTK so the application side can include it.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_config.hpp"
#include "support/error.hpp"

namespace shell::gtk {

// A command's answer: its JSON value or the error text the page rejects with.
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;
using CommandResponder = std::function<void(CommandReply)>;  // once, any thread

struct Hooks {
  // The setup step: runs once on the main thread when the loop is ready,
  // after both windows exist. An error stops the process with its text.
  std::function<support::Result<void>()> setup;
  // A command from one of our pages: name, arguments, calling window's label.
  std::function<void(std::string name, nlohmann::json args, std::string window, CommandResponder respond)> command;
  // A close request on a window; true keeps the window (the handler decides
  // what happens to it), false lets it close.
  std::function<bool(std::string_view label)> close_requested;
  // Another start of the application asked this one to come forward.
  std::function<void()> reopen;
  // The event loop is about to end.
  std::function<void()> exiting;
};

// Builds the application from `config` (windows in order, pages loaded),
// installs the event sink, the main-thread runner and the window backend,
// runs the event loop and returns its exit code. When the user's session
// already runs Quillora, the running copy gets a reopen request and this
// returns 0 without opening anything. Fails when no display can be opened.
support::Result<int> run(const support::AppConfig& config, Hooks hooks);

// Ends the event loop; run() returns `code`. Any thread.
void request_exit(int code);

struct TrayEntry {
  std::string id;    // empty: a separator
  std::string text;
};

// The tray icon with its menu, kept for the rest of the run. A click on an
// entry calls `on_menu` with the entry's id on the main thread. Without a tray
// host the icon is simply not shown. Main thread only.
support::Result<void> build_tray(std::string_view tooltip, const std::vector<TrayEntry>& entries,
                                 std::function<void(std::string_view id)> on_menu);

// Whether a tray host can show the icon (a StatusNotifier watcher on the
// session bus or an X11 system tray). Each change is sent to the main window
// as the event "tray-shown" with the new value. Main thread only.
bool tray_shown();

}  // namespace shell::gtk
