#pragma once
// A fresh folder under the system's temporary folder, removed afterwards.
#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& text);
unsigned file_mode(const std::filesystem::path& p);  // permission bits

}  // namespace testsupport
