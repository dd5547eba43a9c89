// The application at version 1.0.0, installed in ~/Applications, updates to
// 1.0.1 through the real bridge: the loopback update server offers the
// 1.0.1 build packed and signed by this test, `install_update` replaces the
// installed executable, and the process that comes back (the same process,
// restarted with its arguments) answers 1.0.1 from `app_info`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/app_instance.hpp"
#include "support/update_fixtures.hpp"
#include "support/update_server.hpp"

#ifdef QUILLORA_UPDATE_E2E_DIR

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path update_app(const char* version) {
  return testsupport::app_copy(std::string("quillora_update_") + version);
}

std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> out;
  std::string text = testsupport::read_all("/proc/" + std::to_string(pid) + "/cmdline");
  size_t start = 0;
  while (start < text.size()) {
    const size_t nul = text.find('\0', start);
    out.push_back(text.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return out;
}

TEST(UpdateApp, InstallsTheNextVersionThroughTheBridgeAndComesBackAsIt) {
  const fs::path old_build = update_app("1_0_0"), new_build = update_app("1_0_1");
  ASSERT_TRUE(fs::exists(old_build)) << old_build;
  ASSERT_TRUE(fs::exists(new_build)) << new_build;

  testsupport::VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  testsupport::AppHome home;

  // The installed copy: version 1.0.0 in an applications folder.
  const fs::path installed = home.path() / "Applications" / "Quillora" / "quillora";
  fs::create_directories(installed.parent_path());
  fs::copy_file(old_build, installed);
  fs::permissions(installed, fs::perms(0755));

  // Version 1.0.1, packed and signed with the build's test key.
  testsupport::TempDir work;
  testsupport::write_all(work / "update.tar.gz",
                         testsupport::make_tar_gz({{"quillora", testsupport::read_all(new_build), 0755}}));
  const testsupport::MinisignKeyPair key{fs::path(QUILLORA_UPDATE_E2E_DIR) / "update.sec", ""};
  const std::string signature = testsupport::minisign_sign(key, work / "update.tar.gz", false, "Quillora 1.0.1");
  testsupport::UpdateServer server(QUILLORA_UPDATE_E2E_PORT);
  testsupport::ServedFile archive;
  archive.body = testsupport::read_all(work / "update.tar.gz");
  archive.piece = 1 << 16;
  server.serve("/download/quillora-1.0.1.tar.gz", std::move(archive));
  server.set_manifest(R"({"version":"1.0.1","notes":"Next","pub_date":"2025-06-01T10:00:00Z","platforms":{)"
                      R"("linux-x86_64":{"url":")" + server.url("/download/quillora-1.0.1.tar.gz") +
                      R"(","signature":")" + signature + R"("}}})");

  testsupport::AppInstance app(desk, home, {.args = {"--autostart"}, .executable = installed});
  const pid_t pid = app.process().pid();
  {
    auto page = app.page("/index.html");
    ASSERT_TRUE(page) << page.error() << app.log();
    auto info = (*page)->call("return (await invoke('app_info')).version;");
    ASSERT_EQ(info, (nlohmann::json{{"ok", "1.0.0"}})) << app.log();
    auto check = (*page)->call("return await invoke('check_update');");
    ASSERT_EQ(check, (nlohmann::json{{"ok", {{"version", "1.0.1"}, {"notes", "Next"}}}})) << app.log();
    // Never answered when it works: the process restarts under the page.
    auto sent = (*page)->evaluate(
        "(() => { window.__QUILLORA__.invoke('install_update', {}).then("
        "(v) => { window.__update_answer = { ok: v }; }, (e) => { window.__update_answer = { error: String(e) }; });"
        " return 'sent'; })()");
    ASSERT_TRUE(sent) << sent.error();
  }

  // The restarted process: the same one, running the new file with the same arguments.
  nlohmann::json info;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    auto page = app.page("/index.html", 10s);
    if (page) {
      auto failed = (*page)->evaluate("window.__update_answer || null", 5s);
      ASSERT_TRUE(!failed || failed->is_null()) << failed->dump() << app.log();
      info = (*page)->call("return (await invoke('app_info')).version;", 5s);
      if (info == nlohmann::json{{"ok", "1.0.1"}}) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(info, (nlohmann::json{{"ok", "1.0.1"}})) << app.log();
  EXPECT_TRUE(app.process().running());
  EXPECT_EQ(command_line(pid), (std::vector<std::string>{installed.string(), "--autostart"}));
  EXPECT_EQ(testsupport::read_all(installed), testsupport::read_all(new_build));
  EXPECT_EQ(server.count("/download/quillora-1.0.1.tar.gz"), 1);
  // The web process of the version before ends with it: one is left.
  for (int i = 0; i < 100 && testsupport::running_children_named(pid, "WebKitWebProc").size() > 1; ++i)
    std::this_thread::sleep_for(100ms);
  // The old version's children stay as zombies (the new image does not know
  // them): only running ones count.
  EXPECT_EQ(testsupport::running_children_named(pid, "WebKitWebProc").size(), 1u);

  // The new start saw the marker: the record names the new version, no reset.
  EXPECT_FALSE(fs::exists(home.data_dir() / "updating"));
  const std::string record = testsupport::read_all(home.data_dir() / "install.json");
  EXPECT_TRUE(record.ends_with("\n1.0.1")) << record;
  EXPECT_NE(app.log().find("[update] installed version 1.0.1"), std::string::npos) << app.log();
}

}  // namespace

#endif
