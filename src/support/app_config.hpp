#pragma once
// The application's fixed configuration, generated into the executable from
// config/app.json at build time (see cmake/app_config.cmake).
#include <string>
#include <vector>

namespace support {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;  // 0: no minimum
  int x = -1, y = -1;                 // -1: no position
  bool centered = false;
  bool visible = true;
  bool focus = true;        // takes the focus when created or shown
  bool focusable = true;    // can take the keyboard focus at all
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string dev_url;
  bool dev_build = false;  // pages come from dev_url instead of the embedded set
  std::string backend_url;
  std::string backend_publishable_key;
  std::string models_url;
  std::string updater_endpoint;
  std::string updater_pubkey;  // base64 of a minisign public key file
  std::vector<WindowConfig> windows;
};

// The generated constructor.
AppConfig build_app_config();

// The one configuration of this process, built on first use.
const AppConfig& config();

}  // namespace support
