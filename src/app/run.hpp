#pragma once
// The process's run function and the handlers the event loop calls for the
// whole run.
#include <functional>
#include <string_view>

namespace speech {
class LocalEngine;
}

namespace app {

// Builds the configuration and the shell, runs the event loop until exit.
// Never returns: the process ends inside with the loop's exit code.
int run_app(int argc, char** argv);

// The tray menu's handler: "open" shows the main window, "updates" shows it
// and sends check-updates (payload null) to it, "quit" calls exit_app(0);
// any other id, compared byte for byte, does nothing.
void on_menu_event(std::string_view id, const std::function<void(int)>& exit_app);

// A close request on a window: `main` is hidden instead of closed (true:
// the close is prevented); any other window closes as usual.
bool on_close_requested(std::string_view label);

// The event loop is about to end: `engine`'s loaded model (if any) is
// released.
void on_exit(speech::LocalEngine* engine);

}  // namespace app
