/*
 * Builds update test fixtures in memory and on disk: gzip-compressed tar archives written through
 * libarchive into a string, external programs run without a shell and with their exit status
 * returned, base64 through libsodium, and minisign key pairs and signatures. The minisign helpers
 * call run_program, read the files minisign wrote with read_all and return them as base64. The tar
 * writer and the program runner share no state, and no call order is required.
 */
#include "support/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace testsupport {

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  // The write callback appends each block libarchive hands it to `out`; returning n tells
  // libarchive that every byte was taken.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");  // quick for large test executables
  // Restricted pax writes plain ustar headers and adds pax extensions only when an entry needs
  // them, such as a name too long for ustar, so any name is kept as given.
  archive_write_set_format_pax_restricted(a);
  // One byte per last block: the output is not padded out to a full tar record and ends right
  // after the archive's end marker.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    // A fixed mtime, so entry times do not depend on when the test runs.
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      // A hard link is a regular-file entry that names its target; it carries no data, because
      // data is only written for File entries.
      case TarEntry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
    }
    if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // An empty File entry has size 0 and gets no data write.
    if (e.kind == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes the gzip trailer into `out`, so it must come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes char* const[]; the strings stay alive in `argv` for the whole call.
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin and stdout both go to /dev/null; stderr is inherited from the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]; a non-zero rc means no child was started.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1, which no real exit status (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64_encode(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  // The encoded length includes a terminating NUL: 3 bytes give 4 characters plus 1, and the
  // resize below trims that NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_decode(const std::string& text) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  // Decoded data is never longer than its base64 text, so text.size() is enough room; `len` is the
  // real length.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // No ignore set and no end pointer: any character outside the alphabet, whitespace and newlines
  // included, makes the decode fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("not base64");
  out.resize(len);
  return out;
}

MinisignKeyPair make_minisign_key(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto pub = dir / "update.pub", sec = dir / "update.sec";
  // Old files are removed first, so the key read back is the one made by this call.
  std::filesystem::remove(pub);
  std::filesystem::remove(sec);
  if (run_program({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  // The public part is the whole .pub file in base64, comment line included.
  return {sec, base64_encode(read_all(pub))};
}

std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
  const auto sig = std::filesystem::path(file.string() + ".minisig");
  std::filesystem::remove(sig);
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return base64_encode(read_all(sig));
}

}  // namespace testsupport
