#include "platform/paths.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/files.hpp"

namespace fs = std::filesystem;

namespace platform {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

support::Result<fs::path> data_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (xdg && *xdg == '/') return fs::path(xdg) / identifier;
  auto home = home_dir();
  if (!home) return support::fail("could not resolve the data directory: no home directory");
  return *home / ".local" / "share" / identifier;
}

support::Result<fs::path> config_dir(const std::string& identifier) { return data_dir(identifier); }

fs::path user_runtime_dir() { return fs::path(g_get_user_runtime_dir()); }

support::Result<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return support::fail(ec.message());
  return p;
}

bool installed_by_package(const fs::path& file, const std::string& package) {
  const char* admin = std::getenv("DPKG_ADMINDIR");
  const fs::path admin_dir = admin && *admin ? fs::path(admin) : fs::path("/var/lib/dpkg");
  auto list = support::read_file(admin_dir / "info" / (package + ".list"));
  if (!list) return false;
  const std::string want = file.string();
  size_t start = 0;
  while (start < list->size()) {
    size_t end = list->find('\n', start);
    if (end == std::string::npos) end = list->size();
    if (list->compare(start, end - start, want) == 0) return true;
    start = end + 1;
  }
  return false;
}

uint64_t total_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace platform

namespace platform {

double total_ram_gb() {
  static const double gb = static_cast<double>(total_memory_bytes()) / static_cast<double>(1ull << 30);
  return gb;
}

}  // namespace platform
