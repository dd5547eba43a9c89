/*
 * Exposes update checks and installation as commands and runs periodic checks. A successful check
 * stores its result in PENDING_UPDATE under its lock. The install command reuses that stored
 * record, or checks again when none is stored. It then confirms the folder is writable and
 * downloads the archive while emitting progress events. After that it verifies the archive, writes
 * an "updating" marker, installs, removes the download and restarts. A timer repeats the check
 * with a freshly built configuration and emits "update-available" when something is found.
 */
#include "update/update_commands.hpp"

#include <cmath>

#include "support/app_config.hpp"
#include "store/app_state.hpp"
#include "platform/paths.hpp"
#include "shell/events.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

namespace update {

// Holds the record from the last successful check. It is read and replaced only under its own
// lock.
PendingUpdate PENDING_UPDATE;

namespace {

// Missing notes become an empty string.
UpdateInfo info_of(const UpdateRecord& r) { return UpdateInfo{r.version, r.notes.value_or("")}; }

}  // namespace

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = info.version;
  j["notes"] = info.notes;
  return j;
}

std::optional<UpdateRecord> pending_update() {
  std::lock_guard lk(PENDING_UPDATE.lock);
  // Returns a copy taken under the lock.
  return PENDING_UPDATE.record;
}

support::Result<std::optional<UpdateInfo>> check_and_cache_update(const UpdaterConfig& config) {
  auto found = check_for_update(config);
  if (!found) return std::unexpected(found.error());
  std::optional<UpdateInfo> info;
  if (*found) info = info_of(**found);
  std::optional<UpdateRecord> old;
  {
    std::lock_guard lk(PENDING_UPDATE.lock);
    // A successful check always replaces the stored record, so finding nothing clears a stale one,
    // while a failed check leaves it untouched. The previous record is destroyed after the lock is
    // released, when `old` goes out of scope.
    old = std::exchange(PENDING_UPDATE.record, std::move(*found));
  }
  return info;
}

support::Reply check_update(const UpdaterConfig& config) {
  return support::reply(check_and_cache_update(config), [](const std::optional<UpdateInfo>& info) {
    // "No update" becomes a JSON null reply.
    return info ? update_info_json(*info) : nlohmann::ordered_json(nullptr);
  });
}

support::Result<InstallPlan> default_install_plan() {
  auto copy = running_copy();
  if (!copy) return std::unexpected(copy.error());
  InstallPlan plan;
  plan.copy = std::move(*copy);
  // Uses the app state's data folder if one exists, otherwise the platform data folder for the
  // configured identifier. With neither, no marker is written.
  if (auto st = store::app_state()) {
    plan.data_dir = st->data_dir;
  } else if (auto dir = platform::data_dir(support::config().identifier)) {
    plan.data_dir = *dir;
  }
  std::error_code ec;
  plan.temp_dir = fs::temp_directory_path(ec);
  // Falls back to "/tmp" when the system temp folder cannot be determined.
  if (ec) plan.temp_dir = "/tmp";
  return plan;
}

// The marker is an empty file named "updating", and a failure to write it is ignored.
void write_update_marker(const fs::path& dir) { (void)support::write_file_atomic(dir / "updating", ""); }

support::Reply install_update(const UpdaterConfig& config, const InstallPlan& plan) {
  std::optional<UpdateRecord> record = pending_update();
  if (!record) {
    // With nothing stored, a fresh check runs. Finding no update ends the command with an error
    // reply.
    auto found = check_for_update(config);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return support::fail("Quillora is already up to date.");
    record = std::move(*found);
  }
  // A copy the user cannot write is updated by the package manager: say so
  // now rather than after the download.
  if (auto ok = check_copy_writable(plan.copy.executable); !ok) return std::unexpected(std::move(ok.error()));

  auto archive = download_archive(config, *record, plan.temp_dir, [](uint64_t downloaded, std::optional<uint64_t> total) {
    // Progress is emitted only when the total size is known and non-zero, as a fraction; for
    // example, 512 of 2048 bytes gives 0.25.
    if (!total || *total == 0) return;
    const double share = static_cast<double>(downloaded) / static_cast<double>(*total);
    shell::emit("main", "update-progress", std::isfinite(share) ? nlohmann::json(share) : nlohmann::json(nullptr));
  });
  if (!archive) return std::unexpected(std::move(archive.error()));

  if (auto ok = verify_archive(config, *record, archive->path()); !ok) return std::unexpected(std::move(ok.error()));
  // Only a verified archive may tell the next start that the updater changed the executable.
  if (plan.data_dir) write_update_marker(*plan.data_dir);

  // The install runs only after verification and the marker, so an archive that failed
  // verification never reaches the installed folder.
  if (auto ok = install_archive(archive->path(), plan.copy.executable); !ok) return std::unexpected(std::move(ok.error()));
  support::log("update", "installed version " + record->version);
  *archive = TempFile{};  // removes the download before the restart

  // A restart hook that returns success means the restart continues elsewhere, and the reply is
  // null.
  if (auto ok = restart_into(plan.copy.executable, plan.copy.arguments); !ok) return std::unexpected(std::move(ok.error()));
  return nullptr;
}

support::runtime::TimerHandle start_update_checks(CheckSchedule schedule, std::function<UpdaterConfig()> make_config) {
  // Builds a new configuration on every tick. A failed check is only logged, and nothing is
  // emitted when no update is found.
  return support::runtime::every(schedule.first, schedule.period, [make_config = std::move(make_config)] {
    auto info = check_and_cache_update(make_config());
    if (!info) {
      support::log("update", "check failed: " + info.error().chain());
    } else if (*info) {
      shell::emit("main", "update-available", update_info_json(**info));
    }
  });
}

void spawn_update_check_task() { (void)start_update_checks(CheckSchedule{}, default_updater_config); }

void register_commands(support::CommandTable& table) {
  support::CommandGroup t(table, "update");
  // The check runs as a task and the install as a blocking call, each with the default
  // configuration.
  t.add("check_update", support::Runs::Task, [](const support::Call&) { return check_update(default_updater_config()); });
  t.add("install_update", support::Runs::Blocking, [](const support::Call&) -> support::Reply {
    auto plan = default_install_plan();
    if (!plan) return std::unexpected(std::move(plan.error()));
    return install_update(default_updater_config(), *plan);
  });
}

}  // namespace update
