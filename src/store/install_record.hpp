#pragma once
// Reinstall detection: install.json remembers which executable last ran from
// an applications folder and at which version. A hand replacement by the same
// or an older version (not by the in-app updater, which leaves the "updating"
// marker) means the user reinstalled, and the start resets like a new install.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace store {

struct InstallCheckInput {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> executable;  // none: unknown
  std::string version;
  // Folders an installed copy runs from; copies elsewhere are left alone.
  std::vector<std::filesystem::path> application_dirs;
  // The package manager installed the executable: its reinstalls and
  // upgrades replace the file but are never a hand replacement.
  bool installed_by_package = false;
};

// The folders counted as applications folders on this system for a home
// directory (none: HOME unset).
std::vector<std::filesystem::path> application_dirs(const std::optional<std::filesystem::path>& home);

// "<device>:<inode>" of the file (links followed), or none.
std::optional<std::string> file_identity(const std::filesystem::path& path);

// Runs the check; true when the start must reset. Silent on every failure.
bool check_install(const InstallCheckInput& in);

// The reset right after a positive check: models and session are removed.
void reset_after_reinstall(const std::filesystem::path& data_dir);

}  // namespace store
