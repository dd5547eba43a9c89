/*
 * Decides at start whether the running executable replaced an earlier one by hand, using
 * install.json, which holds three lines: the executable path, its device:inode identity and the
 * version. check_install compares the running file's identity with the recorded one and rewrites
 * the record whenever they differ. It reports a reinstall only for a different file with no
 * updater marker, no package install and a version not newer than the recorded one. A true answer
 * is what leads the caller to reset_after_reinstall.
 */
#include "store/install_record.hpp"

#include <sys/stat.h>

#include <system_error>

#include "store/version.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace store {
namespace {

// Compares whole path components, so /opt matches /opt/app/bin but not /optional/app.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

struct Lines {
  std::optional<std::string> line[3];
};

// Splits into at most three lines and drops a CR before each newline; a missing line stays empty,
// so "a\nb\n" gives "a", "b" and no third line.
Lines read_lines(const std::string& text) {
  Lines out;
  size_t start = 0;
  int n = 0;
  while (n < 3 && start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) out.line[n] = text.substr(start);
      break;
    }
    std::string l = text.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.line[n++] = std::move(l);
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<fs::path> application_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs{"/opt"};
  if (home) dirs.push_back(*home / "Applications");
  return dirs;
}

std::optional<std::string> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino));
}

bool check_install(const InstallCheckInput& in) {
  if (!in.executable) return false;
  const fs::path& exe = *in.executable;
  bool in_apps = false;
  for (const auto& dir : in.application_dirs) in_apps = in_apps || starts_with_components(exe, dir);
  if (!in_apps) return false;
  auto identity = file_identity(exe);
  if (!identity) return false;

  std::error_code ec;
  const fs::path marker = in.data_dir / "updating";
  // The marker is read and then removed on every run that gets this far, so it counts for one
  // start only.
  const bool updated = fs::exists(marker, ec);
  fs::remove(marker, ec);

  const fs::path record = in.data_dir / "install.json";
  auto text = support::read_text_file(record);
  const Lines old = read_lines(text ? *text : std::string());
  // The same file as recorded means no rewrite and no reset.
  if (old.line[1] && *old.line[1] == *identity) return false;

  // Renamed over the old record like every data file: a FIFO or a link
  // found in its place is replaced, never opened for writing.
  (void)support::write_file_atomic(record,
                                   support::utf8_lossy(exe.string()) + "\n" + *identity + "\n" + in.version);
  // No earlier record means a first run, so the record is written but nothing resets.
  if (!old.line[1]) return false;

  // If the recorded path still resolves to the recorded file, this is a second copy rather than a
  // replacement, and nothing resets.
  bool differs = true;
  if (old.line[0]) {
    if (auto old_identity = file_identity(*old.line[0])) differs = *old_identity != *old.line[1];
  }
  if (!differs || updated || in.installed_by_package) return false;
  return compare_versions(in.version, old.line[2].value_or("")) <= 0;
}

void reset_after_reinstall(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove_all(data_dir / "models", ec);
  fs::remove(data_dir / "auth.json", ec);
}

}  // namespace store
