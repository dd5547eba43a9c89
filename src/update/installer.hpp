#pragma once
// Installing a verified update and restarting into it.
//
// The installed copy is the folder that holds the running executable (as
// the system names it: build/release/ for ./scripts/run, /opt/<name>/ or
// ~/Applications/<name>/ for an installed copy). The update archive holds, at
// its top level, the executable under the same file name and whatever else is
// installed beside it. The install unpacks the archive into a hidden folder
// inside that folder (same file system, so renames are atomic), then moves
// each top-level entry it brought in by rename, putting the old one aside
// first, and puts everything back when one move fails. Files of the folder
// that the archive does not name stay as they are, so a build folder keeps
// its build tree. The running process keeps its old executable open; the
// restart then executes the new file at the same path with the same
// arguments.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace update {

struct InstalledCopy {
  std::filesystem::path executable;    // replaced in place, then started again
  std::vector<std::string> arguments;  // without the program name
};

// This process: its executable and the arguments it was started with.
support::Result<InstalledCopy> running_copy();

// Whether this process may replace the files beside `executable`: it makes
// and removes a hidden folder there, as the installation does first. A copy
// in a folder only the system may change (the package under /opt) fails
// with a text that sends the user to the package manager, before anything
// is downloaded or replaced.
support::Result<void> check_copy_writable(const std::filesystem::path& executable);

// Unpacks the verified `archive` beside `executable` and swaps its entries in.
// On failure the installed files are as they were.
support::Result<void> install_archive(const std::filesystem::path& archive, const std::filesystem::path& executable);

// Starts `executable` with `arguments` in place of this process. It returns
// only when it could not (the default hook) or when the restart goes on
// elsewhere (a shell that first ends its event loop, a test recorder).
using RestartHook =
    std::function<support::Result<void>(const std::filesystem::path& executable, const std::vector<std::string>& arguments)>;

// Replaces the restart; null puts back the default, exec_restart.
void set_restart_hook(RestartHook hook);

// Runs the current restart hook.
support::Result<void> restart_into(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// The default: execv of the new executable, with stdio flushed first.
support::Result<void> exec_restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace update
