/*
 * Makes links opened from a temporary home go to a shell script. The constructor writes the
 * script, a desktop entry that runs it with the address, and a mimeapps.list that names that entry
 * for http, https, mailto and tel. The script appends each address as one line to
 * browser-opened.txt. opened() reads that file back, and wait_for_address polls it.
 */
#include "support/fake_browser.hpp"

#include <sys/stat.h>

#include <sstream>

#include "support/eventually.hpp"

namespace testsupport {

FakeBrowser::FakeBrowser(const AppHome& home) : record_(home.path() / "browser-opened.txt") {
  const auto script = home.path() / "fake-browser.sh";
  // printf '%s\n' writes the first argument as is, followed by one newline, and appends it to the
  // record.
  write_all(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
  // The desktop entry runs the script directly, so the script needs its execute bits.
  chmod(script.c_str(), 0755);
  write_all(home.path() / ".local/share/applications/fake-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                "x-scheme-handler/tel;\n");
  write_all(home.path() / ".config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
            "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n"
            "x-scheme-handler/tel=fake-browser.desktop\n");
}

std::vector<std::string> FakeBrowser::opened() const {
  std::vector<std::string> lines;
  // Only whole lines: the handler may be writing the last one now.
  std::string text = read_all(record_);
  // Cuts after the last newline to drop a line that is only partly written. For example "a\nb"
  // becomes "a\n"; text with no newline at all becomes empty.
  text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> FakeBrowser::wait_for_address(size_t seen, std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  eventually(
      [&] {
        auto lines = opened();
        // lines[seen] is the first line after the `seen` already counted; opened() is re-read
        // every 50 ms until it appears or the time is up.
        if (lines.size() > seen) found = lines[seen];
        return found.has_value();
      },
      timeout, std::chrono::milliseconds(50));
  return found;
}

}  // namespace testsupport
