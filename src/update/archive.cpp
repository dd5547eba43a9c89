#include "update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace fs = std::filesystem;

namespace update {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

support::Error outside(std::string_view name) {
  return support::Error("the update archive has an entry outside its folder: " + support::quote(name));
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// `name` under `root` is a regular file reached without passing a symbolic link.
bool is_plain_file(const fs::path& root, const std::string& name) {
  std::error_code ec;
  const fs::path path = root / name;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  const fs::path resolved = fs::canonical(path, ec);
  return !ec && resolved == path;
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

}  // namespace

support::Result<std::string> safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::unexpected(outside(name));
  std::string out;
  for (auto c : components(name)) {
    if (c == ".") continue;
    if (c == "..") return std::unexpected(outside(name));
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The link resolves from the folder that holds it. ".." is taken only at the
  // start: after a name it could climb out of a folder reached through another
  // link ("a" -> "." then "b" -> "a/..").
  long depth = static_cast<long>(components(entry).size()) - 1;
  bool named = false;
  for (auto c : components(target)) {
    if (c == ".") continue;
    if (c == "..") {
      if (named || --depth < 0) return false;
    } else {
      named = true;
    }
  }
  return true;
}

support::Result<void> extract_archive(const fs::path& archive_path, const fs::path& into) {
  std::error_code ec;
  // Resolved, so the symlink guard below only ever sees links the archive made.
  const fs::path root = fs::canonical(into, ec);
  if (ec) return support::fail("could not unpack the update: " + ec.message());

  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) support::internal_error("libarchive could not allocate an archive");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entry names are checked and joined to `root` here, so the absolute-path
  // guard cannot be used; "..", links and writes through links are guarded.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_TIME);

  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return support::fail("could not unpack the update: " + archive_text(in.get()));

  int entries = 0;
  std::set<std::string> regular_files;  // names extracted as regular files
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return support::fail("could not unpack the update: " + archive_text(in.get()));

    const char* raw = archive_entry_pathname(entry);
    if (!raw) return support::fail("the update archive has an entry without a readable name");
    auto name = safe_entry_name(raw);
    if (!name) return std::unexpected(name.error());
    if (name->empty()) continue;  // the folder itself ("./")

    const auto type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (hard) {
      // Only to a regular file this archive already put in the folder: a link
      // to a symbolic link would be a second link that nothing checked.
      auto target = safe_entry_name(hard);
      if (!target || target->empty() || !regular_files.contains(*target) || !is_plain_file(root, *target))
        return std::unexpected(outside(hard));
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*name, target)) return std::unexpected(outside(raw));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return support::fail("the update archive has an entry of an unsupported kind: " + support::quote(raw));
    }
    archive_entry_set_pathname(entry, (root / *name).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return support::fail("could not unpack " + support::quote(*name) + ": " + archive_text(out.get()));
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return support::fail("could not unpack the update: " + archive_text(in.get()));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return support::fail("could not unpack " + support::quote(*name) + ": " + archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return support::fail("could not unpack " + support::quote(*name) + ": " + archive_text(out.get()));
    // A later entry of another kind replaces a file of the same name.
    if (hard || type == AE_IFREG) {
      regular_files.insert(*name);
    } else {
      regular_files.erase(*name);
    }
    ++entries;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return support::fail("could not unpack the update: " + archive_text(out.get()));
  if (entries == 0) return support::fail("the update archive is empty");
  return {};
}

}  // namespace update
