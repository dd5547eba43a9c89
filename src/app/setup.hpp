#pragma once
// The setup step: puts the application together once, on the main thread,
// when the event loop is ready (paths, install check, settings, history, the
// shared HTTP client, store::AppState, tray, overlay, background work) and shows the
// main window unless this is a start at login with everything in place.
#include <functional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "store/settings.hpp"
#include "support/error.hpp"

namespace app {

// True when any argument, the program path included, is exactly "--autostart".
bool has_autostart_flag(const std::vector<std::string>& args);

// Inputs of the rule that decides whether the main window is shown at start.
// The checks are asked lazily, in this order, and only while all earlier ones
// held: the rule is also what the probes cost.
struct ShowMainInputs {
  bool autostart = false;
  bool onboarded = false;
  std::function<bool()> session_loaded;    // a signed-in session was read
  std::function<bool()> speech_ready;      // see speech_engine_ready
  std::function<bool()> input_monitoring;  // the key listener can work
};

// The main window stays hidden only for an autostart of an onboarded user
// with a session, a ready speech engine and input monitoring granted.
// Accessibility and the microphone are not consulted.
bool should_show_main(const ShowMainInputs& in);

// The cloud service is selected, or the on-device model chosen for the
// settings' local_model is installed.
bool speech_engine_ready(const store::Settings& settings,
                         const std::function<bool(const std::string& local_model)>& chosen_model_installed);

// The setup step itself; `args` are the process's arguments. Answers the
// services the command table runs on (the engine the dictations and the
// preload use, the models folder in the data directory). An error stops the
// process (the caller turns it into an internal error).
support::Result<CommandServices> setup_app(const std::vector<std::string>& args);

}  // namespace app
