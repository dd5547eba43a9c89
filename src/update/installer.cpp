/*
 * Installs a verified update archive next to the running executable and then restarts into it. The
 * archive is unpacked into a hidden staging folder inside the executable's own folder. Each
 * top-level entry is then renamed into place, with any existing entry first renamed into a hidden
 * backup folder. If one move fails, the moves already made are undone in reverse order.
 * running_copy and check_copy_writable supply and probe the executable path beforehand. The
 * restart goes through a hook that can be replaced under a mutex, and by default it calls execv.
 */
#include "update/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "update/archive.hpp"

namespace fs = std::filesystem;

namespace update {
namespace {

// Guards g_hook. restart_into copies the shared_ptr under the lock, so a concurrent
// set_restart_hook cannot destroy a hook that is still running.
std::mutex g_hook_lock;
std::shared_ptr<RestartHook> g_hook;

// mkdtemp fills in the six X's in place and creates the folder. Because it sits under `parent`,
// later renames between it and `parent` stay on one file system.
support::Result<fs::path> make_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::string name = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(name.data()))
    return support::fail("could not install the update in " + parent.string() + ": " + support::os_error_text(errno));
  return fs::path(name);
}

// Deletes the whole tree when it leaves scope and ignores errors. It cleans up the staging and
// backup folders on every return path, whether the install succeeds or fails.
struct RemoveTree {
  fs::path path;
  ~RemoveTree() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Uses lstat, so a symbolic link, even a dangling one, counts as an existing entry and is itself
// moved aside.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Records one entry that was moved in, and whether an old entry was put in the backup folder.
// roll_back needs this to decide whether anything must be restored.
struct Moved {
  std::string name;
  bool had_old = false;
};

// Puts the installed entries back the way they were, newest move first.
void roll_back(const fs::path& dir, const fs::path& staging, const fs::path& backup, const std::vector<Moved>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    // A missing entry in `dir` is not reported. Only other rename errors are logged, and rollback
    // goes on with the remaining entries.
    if (::rename((dir / it->name).c_str(), (staging / it->name).c_str()) != 0 && errno != ENOENT)
      support::log("update", "could not take back " + it->name + ": " + support::os_error_text(errno));
    // An entry with no old counterpart is only taken back; nothing is restored from the backup.
    if (it->had_old && ::rename((backup / it->name).c_str(), (dir / it->name).c_str()) != 0)
      support::log("update", "could not restore " + it->name + ": " + support::os_error_text(errno));
  }
}

}  // namespace

support::Result<InstalledCopy> running_copy() {
  auto exe = platform::current_executable();
  if (!exe) return support::fail("could not find the running executable: " + exe.error().text());
  // A path ending in " (deleted)" is taken to mean the file at that path is gone, so installing
  // beside it is refused.
  if (exe->string().ends_with(" (deleted)"))
    return support::fail("the running executable was moved or replaced; restart the application before updating");
  auto args = platform::command_line();
  if (!args) return support::fail("could not read the command line", args.error());
  // Drops the program name. exec_restart adds the executable path back as the first argument.
  if (!args->empty()) args->erase(args->begin());
  return InstalledCopy{std::move(*exe), std::move(*args)};
}

support::Result<void> check_copy_writable(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  std::string probe = (dir / ("." + executable.filename().string() + "-probe-XXXXXX")).string();
  // The probe folder has the same kind of name and place as the staging folder. The rmdir result
  // is not checked.
  if (::mkdtemp(probe.data())) {
    ::rmdir(probe.c_str());
    return {};
  }
  const int err = errno;
  support::log("update", "cannot write to " + dir.string() + ": " + support::os_error_text(err));
  // Any mkdtemp failure gets the package-manager text. The actual errno appears only in the log.
  return support::fail("This copy of Quillora is installed in " + dir.string() +
                       ", which only the system can change, so it cannot update itself. Update it with your package "
                       "manager instead, for example: sudo apt update && sudo apt upgrade");
}

support::Result<void> install_archive(const fs::path& archive, const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  const std::string exe_name = executable.filename().string();
  if (dir.empty() || exe_name.empty()) return support::fail("the installed executable has no folder: " + executable.string());

  // Staging lives inside `dir`, so each later rename is a same-file-system move.
  auto staging = make_temp_dir(dir, "." + exe_name + "-update-");
  if (!staging) return std::unexpected(staging.error());
  RemoveTree remove_staging{*staging};
  // If unpacking fails, the partial contents are removed by remove_staging.
  if (auto r = extract_archive(archive, *staging); !r) return r;

  struct stat st {};
  // The archive must bring a regular file with the owner execute bit under the executable's name.
  // A symbolic link with that name is refused because lstat does not follow it.
  if (::lstat((*staging / exe_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return support::fail("the update archive does not hold the executable " + support::quote(exe_name));

  std::vector<std::string> names;
  std::error_code ec;
  // Lists only the top-level entries. Each rename then moves a whole subtree.
  for (fs::directory_iterator it(*staging, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return support::fail("could not install the update: " + ec.message());
  // The executable goes last: an earlier failure leaves the old one untouched.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    // Entries sort as (is executable, name), and false sorts before true. For example,
    // {"app","lib","assets"} with executable "app" gives assets, lib, app.
    return std::pair(a == exe_name, a) < std::pair(b == exe_name, b);
  });

  auto backup = make_temp_dir(dir, "." + exe_name + "-old-");
  if (!backup) return std::unexpected(backup.error());
  RemoveTree remove_backup{*backup};

  std::vector<Moved> moved;
  // For each entry, the old copy is moved aside first and the new one moved in second. The entry
  // is recorded only when both steps succeed.
  for (const auto& name : names) {
    Moved m{name, exists_no_follow(dir / name)};
    if (m.had_old && ::rename((dir / name).c_str(), (*backup / name).c_str()) != 0) {
      const int err = errno;
      roll_back(dir, *staging, *backup, moved);
      return support::fail("could not install the update: moving aside " + support::quote(name) + ": " +
                           support::os_error_text(err));
    }
    if (::rename((*staging / name).c_str(), (dir / name).c_str()) != 0) {
      const int err = errno;
      // This entry is not yet in `moved`, so its old copy is returned here. roll_back then undoes
      // the earlier entries.
      if (m.had_old) ::rename((*backup / name).c_str(), (dir / name).c_str());
      roll_back(dir, *staging, *backup, moved);
      return support::fail("could not install the update: moving in " + support::quote(name) + ": " +
                           support::os_error_text(err));
    }
    moved.push_back(std::move(m));
  }
  // After success, staging is empty and backup holds the replaced entries. Both are deleted by the
  // RemoveTree destructors.
  return {};
}

void set_restart_hook(RestartHook hook) {
  std::lock_guard lk(g_hook_lock);
  // An empty function clears the hook, so restart_into falls back to exec_restart.
  g_hook = hook ? std::make_shared<RestartHook>(std::move(hook)) : nullptr;
}

support::Result<void> restart_into(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::shared_ptr<RestartHook> hook;
  {
    std::lock_guard lk(g_hook_lock);
    hook = g_hook;
  }
  // The hook runs outside the lock, so a hook may call set_restart_hook without deadlocking on the
  // non-recursive mutex.
  return hook ? (*hook)(executable, arguments) : exec_restart(executable, arguments);
}

support::Result<void> exec_restart(const fs::path& executable, const std::vector<std::string>& arguments) {
  // `all` owns the strings that argv points into, and the nullptr terminator ends the list as
  // execv requires.
  std::vector<std::string> all;
  all.push_back(executable.string());
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  support::log("update", "restarting into " + executable.string());
  // Flushes every stdio stream, because execv discards buffered output.
  std::fflush(nullptr);
  // Nothing open here may pass to the next version: an inherited socket keeps
  // the other end of a connection alive (the old web process waits for its
  // connection to close before it ends).
  platform::close_descriptors_on_exec();
  ::execv(executable.c_str(), argv.data());
  // execv returns only on failure, so errno here comes from execv.
  return support::fail("could not start the new version: " + support::os_error_text(errno));
}

}  // namespace update
