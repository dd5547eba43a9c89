// Quillora installed like a Linux application: the per-user install of
// ./scripts/install started from its menu entry, and the Debian package this
// build made, unpacked.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "store/install_record.hpp"
#include "store/settings.hpp"
#include "support/app_config.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/port_turn.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#if defined(QUILLORA_INSTALL_E2E_PORT)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AppHome;
using testsupport::AppInstance;
using testsupport::VirtualDisplay;

const fs::path kSource = QUILLORA_SOURCE_DIR;
const std::string kAppId = "com.vantorel.app";

std::string run(const std::vector<std::string>& argv, const testsupport::EnvChanges& env, int* status,
                std::chrono::milliseconds timeout = 120s) {
  std::string out;
  auto rc = testsupport::run_command(argv, env, timeout, &out);
  *status = rc.value_or(-1);
  return out;
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_keys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(testsupport::read_all(file));
  std::string line;
  bool group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') group = line == "[Desktop Entry]";
    const auto eq = line.find('=');
    if (group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The program and arguments of an Exec value, the way a launcher reads it:
// the string escapes first, then the quoting, then "%%" as "%".
std::vector<std::string> exec_argv(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      text += value[i];
    }
  }
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        arg += text[++i];
      } else {
        arg += c;
      }
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      arg += '%';
      ++i;
      in_arg = true;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  return args;
}

// Path and content of every file below `dir`.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = testsupport::read_all(it->path());
  return files;
}

// The processes whose executable is `exe` (also when it was deleted since).
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (!link_ec && (target == exe.string() || target == exe.string() + " (deleted)")) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Ends what a test's copy started on its own (the server it detached).
struct EndProcessesOf {
  fs::path exe;
  ~EndProcessesOf() {
    for (pid_t pid : processes_of(exe)) ::kill(pid, SIGKILL);
  }
};

bool backend_answers(int port) {
  support::HttpClient client;
  support::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  r.timeout = 1s;
  auto res = client.send(r);
  return res && res->status == 200 && res->body.find("quillora-server") != std::string::npos;
}

bool main_window_shown(const VirtualDisplay& desk, std::string* wm_class) {
  for (const auto& w : desk.windows_titled("Quillora")) {
    if (w.width >= 900 && w.viewable) {
      *wm_class = w.wm_class;
      return true;
    }
  }
  return false;
}

TEST(InstalledApp, PerUserInstallStartsFromItsMenuEntryAndUninstallKeepsTheData) {
  const int port = QUILLORA_INSTALL_E2E_PORT;
  testsupport::PortTurn turn(port);
  ASSERT_TRUE(turn.ok());
  ASSERT_FALSE(backend_answers(port)) << "another server holds the test's port " << port;

  AppHome home;
  const auto env = home.environment();
  const fs::path installed = home.path() / "Applications/Quillora/quillora";
  const fs::path installed_server = home.path() / "Applications/Quillora/quillora-server";
  const fs::path installed_hotkey = home.path() / "Applications/Quillora/quillora-hotkey";
  const fs::path entry = home.path() / ".local/share/applications" / (kAppId + ".desktop");
  EndProcessesOf end_server{installed_server};

  int status = 0;
  std::string out = run({(kSource / "scripts/install").string(), "--build-dir", QUILLORA_INSTALL_E2E_BUILD}, env, &status);
  ASSERT_EQ(status, 0) << out;
  for (const auto& f : {installed, installed_server, installed_hotkey}) EXPECT_EQ(::access(f.c_str(), X_OK), 0) << f;
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".local/share/icons/hicolor" / size / "apps" / (kAppId + ".png"))) << size;

  // The entry is valid, named for the application id, and starts the installed copy.
  out = run({"desktop-file-validate", entry.string()}, {}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  auto keys = desktop_keys(entry);
  EXPECT_EQ(keys["StartupWMClass"], kAppId);
  EXPECT_EQ(keys["Icon"], kAppId);
  const auto argv = exec_argv(keys["Exec"]);
  ASSERT_EQ(argv.size(), 1u) << keys["Exec"];
  EXPECT_EQ(argv[0], installed.string());

  // A second install of the same build changes nothing.
  const auto identity = store::file_identity(installed);
  out = run({(kSource / "scripts/install").string(), "--build-dir", QUILLORA_INSTALL_E2E_BUILD}, env, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(store::file_identity(installed), identity);

  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  {
    AppInstance app(desk, home, {.executable = argv[0]});
    auto page = app.page("/index.html");
    ASSERT_TRUE(page) << page.error() << app.log();
    std::string wm_class;
    EXPECT_TRUE(testsupport::eventually([&] { return main_window_shown(desk, &wm_class); }, 10s, 50ms)) << app.log();
    // Grouped with its launcher.
    EXPECT_EQ(wm_class, kAppId);

    // Started from an applications folder: the install record names it.
    const std::string record = testsupport::read_all(home.data_dir() / "install.json");
    EXPECT_EQ(record, installed.string() + "\n" + identity.value_or("?") + "\n" + support::config().version);
    // The copy started the back end it carries, and it answers.
    EXPECT_TRUE(testsupport::eventually([&] { return backend_answers(port); }, 10s, 100ms)) << app.log();
    EXPECT_EQ(processes_of(installed_server).size(), 1u);

    // Start at login starts the installed copy.
    EXPECT_EQ((*page)->call("return await invoke('set_launch_at_login', { enabled: true });"),
              nlohmann::json({{"ok", nullptr}}));
    const fs::path autostart = home.path() / ".config/autostart" / (kAppId + ".desktop");
    EXPECT_EQ(exec_argv(desktop_keys(autostart)["Exec"]), (std::vector<std::string>{installed.string(), "--autostart"}));

    // The menu entry again while the window is closed: the running copy
    // shows it, and the second start ends.
    unsigned long main_id = 0;
    for (const auto& w : desk.windows_titled("Quillora"))
      if (w.width >= 900 && w.viewable) main_id = w.id;
    ASSERT_TRUE(desk.send_close_request(main_id));
    ASSERT_TRUE(testsupport::eventually([&] { return !main_window_shown(desk, &wm_class); }, 10s, 50ms));
    AppInstance second(desk, home, {.inspector = false, .executable = argv[0]});
    EXPECT_EQ(second.process().wait(20s), std::optional<int>(0)) << second.log();
    EXPECT_TRUE(testsupport::eventually([&] { return main_window_shown(desk, &wm_class); }, 10s, 50ms)) << app.log();
    EXPECT_TRUE(app.process().running());
    EXPECT_EQ(processes_of(installed_server).size(), 1u);
    app.process().stop();
  }
  // The server outlives the application, as under ./scripts/run.
  EXPECT_TRUE(backend_answers(port));

  // The user's data, with a model the user downloaded.
  testsupport::write_all(home.data_dir() / "models" / "ggml-tiny.bin", "model bytes");
  const auto data_before = snapshot(home.data_dir());
  const fs::path server_data = home.path() / ".local/share/quillora-server";
  ASSERT_TRUE(fs::is_directory(server_data));
  EXPECT_EQ(fs::status(server_data).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto server_data_before = snapshot(server_data);
  ASSERT_TRUE(data_before.contains("install.json"));

  out = run({(kSource / "scripts/uninstall").string()}, env, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(home.data_dir().string()), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home.path() / "Applications/Quillora"));
  EXPECT_FALSE(fs::exists(entry));
  // Its start-at-login entry would fail at every login.
  EXPECT_FALSE(fs::exists(home.path() / ".config/autostart" / (kAppId + ".desktop")));
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/icons/hicolor" / size / "apps" / (kAppId + ".png"))) << size;
  EXPECT_TRUE(testsupport::eventually([&] { return processes_of(installed_server).empty(); }, 10s, 50ms));
  EXPECT_EQ(snapshot(home.data_dir()), data_before);
  // The server's log grew by its stop notice at most; its accounts stay. Its
  // clean stop moved the database's journal into the data file, which alone
  // holds the accounts now.
  for (const auto& [name, content] : server_data_before) {
    if (name == "server.log" || name == "server.lock" || name.starts_with("data.sqlite3")) continue;
    EXPECT_EQ(testsupport::read_all(server_data / name), content) << name;
  }
  ASSERT_TRUE(fs::exists(server_data / "data.sqlite3"));
  if (const auto db = server_data_before.find("data.sqlite3"); db != server_data_before.end())
    EXPECT_GE(fs::file_size(server_data / "data.sqlite3"), db->second.size());
  EXPECT_TRUE(!fs::exists(server_data / "data.sqlite3-wal") || fs::file_size(server_data / "data.sqlite3-wal") == 0);
}

// What a user has that a reinstall must keep: a downloaded model, a session
// and a finished guide.
struct UserData {
  explicit UserData(const AppHome& home) : home(home) {
    testsupport::write_all(home.data_dir() / "models" / "ggml-tiny.bin", "model bytes");
    home.write_offline_session("ada@example.com", "Ada");
    store::Settings settings;
    settings.onboarded = true;
    testsupport::write_all(home.data_dir() / "settings.json", store::settings_text(settings));
    auth = testsupport::read_all(home.data_dir() / "auth.json");
  }
  // Checked on a running copy's page after its start.
  void expect_kept(testsupport::PageInspector& page) const {
    EXPECT_EQ(testsupport::read_all(home.data_dir() / "models" / "ggml-tiny.bin"), "model bytes");
    EXPECT_EQ(testsupport::read_all(home.data_dir() / "auth.json"), auth);
    EXPECT_EQ(page.call("return (await invoke('get_settings')).onboarded;"), nlohmann::json({{"ok", true}}));
  }
  const AppHome& home;
  std::string auth;
};

TEST(InstalledApp, UninstallEndsTheRunningCopyAndInstallingAgainKeepsModelsAndSignIn) {
  const int port = QUILLORA_INSTALL_E2E_PORT;
  testsupport::PortTurn turn(port);
  ASSERT_TRUE(turn.ok());
  AppHome home;
  const auto env = home.environment();
  const fs::path installed = home.path() / "Applications/Quillora/quillora";
  const fs::path installed_server = home.path() / "Applications/Quillora/quillora-server";
  EndProcessesOf end_server{installed_server};
  EndProcessesOf end_app{installed};
  const auto install = [&] {
    int status = 0;
    const std::string out =
        run({(kSource / "scripts/install").string(), "--build-dir", QUILLORA_INSTALL_E2E_BUILD}, env, &status);
    EXPECT_EQ(status, 0) << out;
  };
  const UserData data(home);
  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();

  install();
  AppInstance first(desk, home, {.executable = installed});
  auto page = first.page("/index.html");
  ASSERT_TRUE(page) << page.error() << first.log();
  ASSERT_TRUE(testsupport::eventually([&] { return processes_of(installed_server).size() == 1; }, 10s, 50ms))
      << first.log();
  const std::string record = testsupport::read_all(home.data_dir() / "install.json");
  // The web view's cache goes with the copy; its storage is named as data.
  const fs::path web_cache = home.path() / ".cache/quillora";
  testsupport::write_all(web_cache / "probe", "cached");

  // Uninstalled while it runs: nothing of it goes on running, and the
  // output says what was ended and names every folder that stays.
  int status = 0;
  std::string out = run({(kSource / "scripts/uninstall").string()}, env, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Quillora was running (process " + std::to_string(first.process().pid()) + ") and has been ended"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("local back end was running"), std::string::npos) << out;
  EXPECT_TRUE(testsupport::eventually([&] { return !first.process().running(); }, 10s, 50ms)) << out;
  EXPECT_TRUE(processes_of(installed_server).empty()) << out;
  EXPECT_FALSE(fs::exists(web_cache)) << out;
  for (const auto& dir : {home.data_dir(), home.path() / ".local/share/quillora-server", home.path() / ".local/share/quillora"})
    EXPECT_NE(out.find(dir.string()), std::string::npos) << dir << " in\n" << out;

  // Installed again, the same build starts where the user left off.
  install();
  AppInstance second(desk, home, {.executable = installed});
  page = second.page("/index.html");
  ASSERT_TRUE(page) << page.error() << second.log();
  data.expect_kept(**page);
  // The check ran and saw the new file.
  EXPECT_NE(testsupport::read_all(home.data_dir() / "install.json"), record);
  EXPECT_FALSE(fs::exists(home.data_dir() / "updating"));
}

// The names in a folder, hidden ones too.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(InstalledApp, InstallingOverAnOlderRunningCopyReplacesEveryFileAndKeepsTheData) {
  AppHome home;
  const auto env = home.environment();
  const fs::path build = QUILLORA_INSTALL_E2E_BUILD;
  const fs::path dir = home.path() / "Applications/Quillora";
  const fs::path entries = home.path() / ".local/share/applications";
  const fs::path icon = home.path() / ".local/share/icons/hicolor/32x32/apps" / (kAppId + ".png");
  const auto install = [&](int* status) {
    return run({(kSource / "scripts/install").string(), "--build-dir", build.string()}, env, status);
  };
  int status = 0;
  std::string out = install(&status);
  ASSERT_EQ(status, 0) << out;

  // An older copy in every place the install fills; its application runs
  // (a program that waits stands in for it).
  const auto put_old = [](const fs::path& target, const fs::path& from) {
    const fs::path tmp = target.string() + ".old";
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, target);
  };
  put_old(dir / "quillora", "/usr/bin/sleep");
  put_old(dir / "quillora-server", "/usr/bin/true");
  put_old(dir / "quillora-hotkey", "/usr/bin/true");
  testsupport::write_all(entries / (kAppId + ".desktop"),
                         "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/quillora\n");
  testsupport::write_all(icon, "older icon");
  testsupport::ChildProcess old({(dir / "quillora").string(), "600"}, {});
  ASSERT_TRUE(testsupport::eventually([&] { return processes_of(dir / "quillora").size() == 1; }, 10s, 20ms));
  const auto old_identity = store::file_identity(dir / "quillora");
  testsupport::write_all(home.data_dir() / "settings.json", "{\n  \"user_name\": \"Ada\"\n}");
  testsupport::write_all(home.data_dir() / "models" / "ggml-base.bin", "model bytes");
  const auto data_before = snapshot(home.data_dir());

  out = install(&status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("installed in " + dir.string()), std::string::npos) << out;
  EXPECT_NE(out.find("the previous version still runs"), std::string::npos) << out;
  for (const auto& [installed, source] : {std::pair{dir / "quillora", build / "quillora"},
                                          std::pair{dir / "quillora-server", build / "server/quillora-server"},
                                          std::pair{dir / "quillora-hotkey", build / "quillora-hotkey"},
                                          std::pair{icon, kSource / "icons/32x32.png"}}) {
    run({"cmp", "-s", installed.string(), source.string()}, {}, &status);
    EXPECT_EQ(status, 0) << installed << " is not " << source;
  }
  // Renamed over, not written into: the running file stays whole, and the
  // install check sees a new file.
  EXPECT_NE(store::file_identity(dir / "quillora"), old_identity);
  EXPECT_TRUE(old.running());
  EXPECT_EQ(exec_argv(desktop_keys(entries / (kAppId + ".desktop"))["Exec"]),
            std::vector<std::string>{(dir / "quillora").string()});
  // Nothing half copied is left beside them.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"quillora", "quillora-hotkey", "quillora-server"}));
  EXPECT_EQ(names_in(entries), std::set<std::string>{kAppId + ".desktop"});
  EXPECT_EQ(snapshot(home.data_dir()), data_before);
  old.stop();
}

#if defined(QUILLORA_DEB_PATH)

// The package installed by dpkg for real, into an /opt of this test's own
// (the test process moves into a mount namespace of its own) with a package
// database of its own: the machine's /opt and package list stay untouched.
class ScratchPackageRoot {
 public:
  ScratchPackageRoot() {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
      error_ = std::string("no private /opt: ") + std::strerror(errno);
      return;
    }
    fs::create_directories(admin_.path() / "info");
    fs::create_directories(admin_.path() / "updates");
    testsupport::write_all(admin_.path() / "status", "");
  }
  const std::string& error() const { return error_; }
  const fs::path& admin_dir() const { return admin_.path(); }

  // dpkg with the scratch database; the launcher, icons and metadata under
  // /usr are left out (they would land on the machine's /usr).
  std::string dpkg(std::vector<std::string> args, int* status) const {
    std::vector<std::string> argv{"dpkg", "--admindir=" + admin_.path().string(), "--log=/dev/null",
                                  "--force-depends", "--path-exclude=/usr/*"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, status);
  }

 private:
  testsupport::TempDir admin_;
  std::string error_;
};

TEST(DebianPackage, RemovalEndsWhatRunsAndDpkgReinstallsKeepEveryUsersData) {
  const fs::path deb = QUILLORA_DEB_PATH;
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  const std::string& url = support::config().backend_url;
  testsupport::PortTurn turn(std::stoi(url.substr(url.rfind(':') + 1)));
  ASSERT_TRUE(turn.ok());
  ScratchPackageRoot root;
  if (!root.error().empty()) GTEST_SKIP() << root.error();
  const fs::path app = "/opt/quillora/quillora";
  const fs::path server = "/opt/quillora/quillora-server";
  EndProcessesOf end_server{server};
  EndProcessesOf end_app{app};
  int status = 0;
  std::string out = root.dpkg({"-i", deb.string()}, &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(fs::is_regular_file(app)) << out;

  AppHome home;
  const UserData data(home);
  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  const testsupport::EnvChanges dpkg_env{{"DPKG_ADMINDIR", root.admin_dir().string()}};
  auto first = std::make_unique<AppInstance>(desk, home, testsupport::AppOptions{.env = dpkg_env, .executable = app});
  auto page = first->page("/index.html");
  ASSERT_TRUE(page) << page.error() << first->log();
  ASSERT_TRUE(fs::exists(home.data_dir() / "install.json")) << first->log();
  // A back end of the package's own that runs besides, whoever started it.
  testsupport::TempDir server_data;
  testsupport::ChildProcess scratch_server(
      {server.string(), "--port", std::to_string(testsupport::free_port()), "--data-dir", server_data.path().string()},
      {});
  ASSERT_TRUE(testsupport::eventually([&] { return !processes_of(server).empty(); }, 10s, 50ms));

  // Removal ends them all and names each.
  out = root.dpkg({"-r", "quillora"}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ended Quillora of user root (process " + std::to_string(first->process().pid()) + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ended Quillora's local back end of user root (process " +
                     std::to_string(scratch_server.pid()) + ")"),
            std::string::npos)
      << out;
  EXPECT_TRUE(testsupport::eventually([&] { return !first->process().running(); }, 10s, 50ms)) << out;
  EXPECT_TRUE(testsupport::eventually([&] { return !scratch_server.running(); }, 10s, 50ms)) << out;
  EXPECT_TRUE(processes_of(server).empty()) << out;
  first.reset();

  // Installed again, and then installed over itself (the upgrade path):
  // each start after dpkg replaced the file keeps the user's data.
  for (const char* step : {"install after removal", "reinstall over itself"}) {
    const std::string record = testsupport::read_all(home.data_dir() / "install.json");
    out = root.dpkg({"-i", deb.string()}, &status);
    ASSERT_EQ(status, 0) << step << "\n" << out;
    AppInstance again(desk, home, {.env = dpkg_env, .executable = app});
    page = again.page("/index.html");
    ASSERT_TRUE(page) << step << ": " << page.error() << again.log();
    SCOPED_TRACE(step);
    data.expect_kept(**page);
    EXPECT_NE(testsupport::read_all(home.data_dir() / "install.json"), record);
    again.process().stop();
  }
}

TEST(DebianPackage, HoldsTheAppItsMetadataAndDependenciesFromTheBinaries) {
  const fs::path deb = QUILLORA_DEB_PATH;
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  int status = 0;

  std::string out =
      run({"dpkg-deb", "-f", deb.string(), "Package", "Version", "Architecture", "Depends", "Recommends"}, {}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Package: quillora\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Version: " + support::config().version + "\n"), std::string::npos) << out;
  // Computed from what the binaries link, with versions.
  for (const char* lib : {"libc6 (>=", "libgtk-3-0 (>=", "libwebkit2gtk-4.1-0 (>=", "libportaudio2 (>=", "libsodium23 (>="})
    EXPECT_NE(out.find(lib), std::string::npos) << lib << " in\n" << out;
  // The fonts the pages are drawn in come along where apt installs recommendations.
  EXPECT_NE(out.find("Recommends: fonts-inter-variable, fonts-urw-base35, fonts-noto-color-emoji\n"), std::string::npos)
      << out;

  out = run({"dpkg-deb", "-c", deb.string()}, {}, &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> files;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '-') continue;  // regular files only
    files.insert(line.substr(line.find("./")));
  }
  const std::set<std::string> expected{
      "./opt/quillora/quillora",
      "./opt/quillora/quillora-hotkey",
      "./opt/quillora/quillora-server",
      "./usr/share/applications/" + kAppId + ".desktop",
      "./usr/share/metainfo/" + kAppId + ".metainfo.xml",
      "./usr/share/icons/hicolor/32x32/apps/" + kAppId + ".png",
      "./usr/share/icons/hicolor/128x128/apps/" + kAppId + ".png",
      "./usr/share/icons/hicolor/256x256/apps/" + kAppId + ".png",
  };
  EXPECT_EQ(files, expected) << out;

  testsupport::TempDir root;
  out = run({"dpkg-deb", "-x", deb.string(), root.path().string()}, {}, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path entry = root.path() / "usr/share/applications" / (kAppId + ".desktop");
  out = run({"desktop-file-validate", entry.string()}, {}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  auto keys = desktop_keys(entry);
  EXPECT_EQ(keys["Exec"], "/opt/quillora/quillora");
  EXPECT_EQ(keys["StartupWMClass"], kAppId);
  EXPECT_EQ(keys["Name"], support::config().product_name);
  const fs::path metainfo = root.path() / "usr/share/metainfo" / (kAppId + ".metainfo.xml");
  out = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()}, {}, &status);
  EXPECT_EQ(status, 0) << out;
  const std::string meta = testsupport::read_all(metainfo);
  EXPECT_NE(meta.find("<id>" + kAppId + "</id>"), std::string::npos);
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>"), std::string::npos);

  // Stripped binaries whose libraries all resolve on this system.
  const fs::path app = root.path() / "opt/quillora/quillora";
  const fs::path server = root.path() / "opt/quillora/quillora-server";
  const fs::path hotkey = root.path() / "opt/quillora/quillora-hotkey";
  for (const auto& bin : {app, server, hotkey}) {
    out = run({"file", "-b", bin.string()}, {}, &status);
    EXPECT_NE(out.find("stripped"), std::string::npos) << out;
    EXPECT_EQ(out.find("not stripped"), std::string::npos) << out;
    out = run({"ldd", bin.string()}, {}, &status);
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  }
  // The key bindings' command needs nothing but the C library: it must start
  // within milliseconds of the key.
  out = run({"ldd", hotkey.string()}, {}, &status);
  EXPECT_EQ(status, 0) << out;
  std::istringstream libs(out);
  for (std::string line; std::getline(libs, line);) {
    const bool allowed = line.find("linux-vdso") != std::string::npos || line.find("libc.so") != std::string::npos ||
                         line.find("ld-linux") != std::string::npos;
    EXPECT_TRUE(allowed) << "quillora-hotkey needs " << line;
  }
  // It knows the application's folder: asked with nobody listening, it says
  // so and fails.
  testsupport::TempDir run_dir;
  out = run({hotkey.string(), "press"}, {{"XDG_RUNTIME_DIR", run_dir.path().string()}}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Quillora is not running"), std::string::npos) << out;

  // The unpacked server answers on a port of the test's own.
  testsupport::TempDir server_data;
  const int port = testsupport::free_port();
  {
    testsupport::ChildProcess s({server.string(), "--port", std::to_string(port), "--data-dir", server_data.path().string()}, {});
    EXPECT_TRUE(testsupport::eventually([&] { return backend_answers(port); }, 10s, 50ms)) << s.log_text();
    s.stop();
  }

  // The unpacked application starts and shows its pages. Its server is put
  // aside first: the package's configuration names a fixed port, which the
  // test leaves alone.
  fs::rename(server, root.path() / "quillora-server.aside");
  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  AppInstance instance(desk, home, {.executable = app});
  auto page = instance.page("/index.html");
  ASSERT_TRUE(page) << page.error() << instance.log();
  std::string wm_class;
  EXPECT_TRUE(testsupport::eventually([&] { return main_window_shown(desk, &wm_class); }, 10s, 50ms)) << instance.log();
  // Not started from an applications folder: no install record.
  EXPECT_FALSE(fs::exists(home.data_dir() / "install.json"));
}

#endif

}  // namespace

#endif
