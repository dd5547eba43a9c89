#pragma once
// What the application does with the updater: the pending-update slot, the
// commands `check_update` and `install_update`, the periodic check task and
// the events `update-available` and `update-progress` to the main window.
//
// Order of an installation: download to a temporary file (progress events),
// verify the signature, only then leave the `updating` marker in the data
// directory, install beside the running copy (see installer.hpp), restart.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/commands.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "update/installer.hpp"
#include "update/manifest.hpp"
#include "update/updater.hpp"

namespace update {

// What the pages learn of a found update.
struct UpdateInfo {
  std::string version;
  std::string notes;  // empty when the manifest has none
};

// {"version":...,"notes":...} in this order: the answer of `check_update`
// and the payload of `update-available`.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// The update the last finished check found; empty at start and after a check
// that found nothing. Held only to copy or replace the record.
struct PendingUpdate {
  std::mutex lock;
  std::optional<UpdateRecord> record;
};
extern PendingUpdate PENDING_UPDATE;

// A copy of PENDING_UPDATE's record.
std::optional<UpdateRecord> pending_update();

// Checks once and stores the result in PENDING_UPDATE; a failed check leaves
// the slot as it was.
support::Result<std::optional<UpdateInfo>> check_and_cache_update(const UpdaterConfig& config);

// Body of `check_update`: null, the UpdateInfo, or the error.
support::Reply check_update(const UpdaterConfig& config);

// Where an installation writes to and what it restarts.
struct InstallPlan {
  InstalledCopy copy;
  std::optional<std::filesystem::path> data_dir;  // none: no `updating` marker
  std::filesystem::path temp_dir;                 // the download goes here
};

// This process's copy, the registered data directory (or the resolved one)
// and the system's temporary folder.
support::Result<InstallPlan> default_install_plan();

// Creates `dir` if needed and leaves the empty file `updating` in it.
// Failures are ignored: the update goes on without the marker.
void write_update_marker(const std::filesystem::path& dir);

// Body of `install_update`. It ends in the restart hook: when that hook
// returns success (the restart goes on elsewhere) the answer is null; every
// failure is the error.
support::Reply install_update(const UpdaterConfig& config, const InstallPlan& plan);

struct CheckSchedule {
  std::chrono::milliseconds first{std::chrono::seconds(20)};
  std::chrono::milliseconds period{std::chrono::seconds(21600)};
};

// The check task: after `first`, then `period` after each check ends, checks
// with the configuration `make_config` gives, logs a failure and sends
// `update-available` to "main" when an update was found.
support::runtime::TimerHandle start_update_checks(CheckSchedule schedule, std::function<UpdaterConfig()> make_config);

// Called once by the setup step: starts the check task (20 s after start,
// then every 21,600 s) with this build's configuration; never stopped.
void spawn_update_check_task();

// Adds `check_update` and `install_update` to the command table.
void register_commands(support::CommandTable& table);

}  // namespace update
