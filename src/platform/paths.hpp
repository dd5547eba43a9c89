#pragma once
// Where the application keeps its files and where it runs from.
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace platform {

// The user's home directory from HOME, if set and not empty.
std::optional<std::filesystem::path> home_dir();

// The per-user data directory of the application, named by its identifier
// (on Linux: $XDG_DATA_HOME/<identifier>, by default ~/.local/share/<identifier>).
support::Result<std::filesystem::path> data_dir(const std::string& identifier);

// The per-user configuration directory; the same folder as data_dir here.
support::Result<std::filesystem::path> config_dir(const std::string& identifier);

// The user's folder for runtime files such as locks ($XDG_RUNTIME_DIR, or the
// user's cache folder when that is unset).
std::filesystem::path user_runtime_dir();

// The running executable as the system reports it (not resolved further).
support::Result<std::filesystem::path> current_executable();

// Whether the Debian package `package` installed `file`: dpkg's list of the
// package's files ($DPKG_ADMINDIR, by default /var/lib/dpkg) names it.
bool installed_by_package(const std::filesystem::path& file, const std::string& package);

// Total physical memory in bytes (0 when unknown).
uint64_t total_memory_bytes();

}  // namespace platform

namespace platform {

// Total memory in GiB (bytes / 2^30), computed once per process.
double total_ram_gb();

}  // namespace platform
