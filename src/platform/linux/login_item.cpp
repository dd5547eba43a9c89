#include "platform/login_item.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/paths.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr const char* kEntryName = "com.vantorel.app.desktop";

// Quotes one argument of a desktop entry's Exec key: reserved characters
// force double quotes, inside which " ` $ \ take a backslash; a literal "%"
// is "%%" (field codes); finally the key's own string escaping doubles every
// backslash and writes control characters as escapes.
std::string exec_argument(const std::string& arg) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.find_first_of(reserved) != std::string::npos || arg.empty()) {
    quoted += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

support::Result<fs::path> login_item_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart" / kEntryName;
  auto home = home_dir();
  if (!home) return support::fail("HOME is not set");
  return *home / ".config" / "autostart" / kEntryName;
}

std::string login_item_text(const std::string& executable_path) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quillora\n";
  text += "Exec=" + exec_argument(support::utf8_lossy(executable_path)) + " --autostart\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool login_item_enabled() {
  auto path = login_item_path();
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

support::Result<void> set_login_item(bool enabled) {
  auto path = login_item_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!enabled) {
    if (fs::exists(fs::symlink_status(*path, ec))) {
      fs::remove(*path, ec);
      if (ec) return support::fail(ec.message());
    }
    return {};
  }
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  fs::create_directories(path->parent_path(), ec);
  if (ec) return support::fail(ec.message());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) return support::fail(std::generic_category().message(errno));
  out << login_item_text(exe->string());
  out.close();
  if (!out) return support::fail(std::generic_category().message(errno ? errno : EIO));
  return {};
}

}  // namespace platform
