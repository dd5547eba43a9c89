#pragma once
// The desktop's default handler of web, mail and phone links for an
// application's temporary home, standing in for a browser: every address the
// application asks the desktop to open is written down, one a line, and
// nothing is loaded.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/app_instance.hpp"

namespace testsupport {

class FakeBrowser {
 public:
  // Registers itself in `home` (a desktop entry and mimeapps.list) as the
  // handler of http, https, mailto and tel links; start the application
  // afterwards.
  explicit FakeBrowser(const AppHome& home);

  std::vector<std::string> opened() const;  // in the order they were written
  // The first address opened after the first `seen` ones, waited for.
  std::optional<std::string> wait_for_address(size_t seen, std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path record_;
};

}  // namespace testsupport
