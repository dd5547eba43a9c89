#pragma once

namespace app {

// Builds the configuration and the shell, runs the event loop until exit.
int run_app(int argc, char** argv);

}  // namespace app
