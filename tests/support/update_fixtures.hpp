#pragma once
// Update archives and signatures made at test time: gzip-compressed tars
// written with libarchive (any entry name, links included) and minisign key
// pairs and signatures made by Debian's minisign program.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string content;  // File
  unsigned mode = 0644;
  Kind kind = File;
  std::string link;  // Symlink / Hardlink target
};

// The bytes of a .tar.gz holding `entries` in order, names as given.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

struct MinisignKeyPair {
  std::filesystem::path secret_file;
  std::string public_base64;  // base64 of the .pub file, as the configuration holds it
};

// A new password-less key pair in `dir` (minisign -G -W).
MinisignKeyPair make_minisign_key(const std::filesystem::path& dir);

// Signs `file` (minisign -S; legacy "-l" when asked) with `trusted_comment`
// and returns the base64 of the signature file, as the manifest holds it.
std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment);

// Runs a program (no shell) with stdin from /dev/null; its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace testsupport
