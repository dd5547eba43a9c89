/*
 * Tests the autostart entry: the desktop entry text that login_item_text builds for an executable
 * path, turning it on and off under $HOME/.config/autostart, the error when HOME is unset, and
 * installed_by_package's lookup in dpkg's per-package file lists. ScopedEnv sets or unsets one
 * environment variable for the length of a test and then puts the old value back. This lets the
 * platform code find its files inside temporary folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/login_item.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Points HOME at a temporary folder for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is saved before the change. A std::nullopt value unsets the variable instead of
  // setting it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Puts the saved value back, or unsets the variable if it was not set before.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// A plain path stays unquoted and a % is doubled. A path with a space, quote, $ or backslash is
// put in double quotes, and each quote, $ or backslash gains escaping backslashes: the path
// /home/say "hi"/q gives Exec="/home/say \\"hi\\"/q" --autostart.
TEST(LoginItem, ExecLineQuotesAwkwardPaths) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/quillora/quillora", "Exec=/opt/quillora/quillora --autostart"},
      {"/home/a b/quillora", "Exec=\"/home/a b/quillora\" --autostart"},
      {"/home/it's/quillora", "Exec=\"/home/it's/quillora\" --autostart"},
      {"/home/say \"hi\"/q", "Exec=\"/home/say \\\\\"hi\\\\\"/q\" --autostart"},
      {"/home/100%/q", "Exec=/home/100%%/q --autostart"},
      {"/home/$HOME/q", "Exec=\"/home/\\\\$HOME/q\" --autostart"},
      {"/home/back\\slash/q", "Exec=\"/home/back\\\\\\\\slash/q\" --autostart"},
  };
  for (const auto& c : cases) {
    const std::string text = platform::login_item_text(c.path);
    EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.path << "\n" << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  }
}

TEST(LoginItem, EnableDisableThroughTheHomeFolder) {
  testsupport::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // With XDG_CONFIG_HOME unset, the entry's place comes from HOME.
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  const fs::path entry = home / ".config/autostart/com.vantorel.app.desktop";

  EXPECT_FALSE(platform::login_item_enabled());
  ASSERT_TRUE(platform::set_login_item(true));
  ASSERT_TRUE(fs::exists(entry));
  const std::string first = testsupport::read_all(entry);
  EXPECT_EQ(first, platform::login_item_text(platform::current_executable()->string()));
  // Enabling a second time leaves the content unchanged, and disabling twice also succeeds.
  ASSERT_TRUE(platform::set_login_item(true));
  EXPECT_EQ(testsupport::read_all(entry), first);
  EXPECT_TRUE(platform::login_item_enabled());

  ASSERT_TRUE(platform::set_login_item(false));
  ASSERT_TRUE(platform::set_login_item(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(platform::login_item_enabled());

  // Anything standing at the path counts as enabled.
  fs::create_directories(entry);
  EXPECT_TRUE(platform::login_item_enabled());
}

// With HOME unset, login_item_enabled reports false instead of failing, while set_login_item
// returns this error.
TEST(LoginItem, NoHomeIsAnError) {
  ScopedEnv h("HOME", std::nullopt);
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(platform::login_item_enabled());
  auto r = platform::set_login_item(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HOME is not set");
}

// The file list comes from DPKG_ADMINDIR/info/<package>.list, matched line by line. The start of a
// line does not count, a last line without a newline does, and a missing list or database gives
// false.
TEST(PackageFiles, AFileIsThePackagesWhenDpkgListsItForThatPackage) {
  testsupport::TempDir admin;
  ScopedEnv dpkg("DPKG_ADMINDIR", admin.path().string());
  testsupport::write_all(admin / "info" / "quillora.list",
                         "/.\n/opt\n/opt/quillora\n/opt/quillora/quillora\n/opt/quillora/quillora-server");
  testsupport::write_all(admin / "info" / "other.list", "/.\n/opt/other/quillora\n");
  struct Case {
    const char* file;
    const char* package;
    bool listed;
  };
  const Case cases[] = {
      {"/opt/quillora/quillora", "quillora", true},
      {"/opt/quillora/quillora-server", "quillora", true},  // the last line, without a newline
      {"/opt/quillora/quill", "quillora", false},           // a leading part of a line
      {"/opt/quillora", "quillora", true},
      {"/home/ada/Applications/Quillora/quillora", "quillora", false},
      {"/opt/other/quillora", "quillora", false},  // another package's file
      {"/opt/quillora/quillora", "absent", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::installed_by_package(c.file, c.package), c.listed) << c.file << " of " << c.package;

  // No package database at all.
  ScopedEnv none("DPKG_ADMINDIR", (admin / "missing").string());
  EXPECT_FALSE(platform::installed_by_package("/opt/quillora/quillora", "quillora"));
}
