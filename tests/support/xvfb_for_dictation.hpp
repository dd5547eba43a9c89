#pragma once
// An X desktop for the dictation's X11 tests: Xvfb on a free display, and on
// request openbox as window manager. DISPLAY is set in this process while it
// lives (the key tap, the clipboard and XTest connect to $DISPLAY).
#include <filesystem>
#include <string>

#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

struct DictationXvfbOptions {
  bool window_manager = false;  // openbox
};

class DictationXvfb {
 public:
  explicit DictationXvfb(DictationXvfbOptions options = {});
  ~DictationXvfb();
  DictationXvfb(const DictationXvfb&) = delete;
  DictationXvfb& operator=(const DictationXvfb&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  // For children: DISPLAY and no accessibility bus.
  ExtraEnv environment() const;

 private:
  std::string error_;
  std::string display_;
  std::string saved_display_;
  bool had_display_ = false;
  TempDir dir_;
  SpawnedProcess xvfb_;
  SpawnedProcess wm_;
};

// Presses or releases a key by key code with XTest on $DISPLAY.
bool xtest_key(unsigned keycode, bool down);
// The key code of a key symbol name ("Control_R") in $DISPLAY's keymap; 0 if none.
unsigned keycode_of(const char* keysym_name);
// The same on a named display (":N").
bool xtest_key(const std::string& display, unsigned keycode, bool down);
unsigned keycode_of(const std::string& display, const char* keysym_name);

}  // namespace testsupport
