#pragma once
// A tray host on a test's session bus: owns org.kde.StatusNotifierWatcher so
// that tray icons register with it, then reads an icon's properties and menu
// (com.canonical.dbusmenu) and clicks its entries, as a desktop's panel does.
// Start it before the application.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct TrayMenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  std::string type;   // "separator" or "" (a standard entry)
  bool enabled = true;
  bool visible = true;
  std::string shortcut;  // the dbusmenu shortcut as text, empty when none
};

class FakeTrayHost {
 public:
  explicit FakeTrayHost(const std::string& bus_address);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Waits for an icon to register; false on time-out.
  bool wait_for_item(std::chrono::milliseconds timeout);
  // A string property of the registered icon (org.kde.StatusNotifierItem).
  std::optional<std::string> item_property(const std::string& name);
  // The top level of the icon's menu, in order.
  std::vector<TrayMenuEntry> menu();
  // Clicks the entry with that label; false when there is none.
  bool click(const std::string& label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace testsupport
