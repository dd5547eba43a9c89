#pragma once
// Watches drawing into one X window and its children (the DAMAGE
// extension): how often a window that nobody touches is painted.
//
//   testsupport::WindowDamage damage(desk.name(), window_id);
//   ASSERT_TRUE(damage.ok()) << damage.error();
//   int slots = damage.slots_drawn(2s);  // 100 ms slots with drawing in them
#include <chrono>
#include <string>

namespace testsupport {

class WindowDamage {
 public:
  WindowDamage(const std::string& display, unsigned long window);
  ~WindowDamage();
  WindowDamage(const WindowDamage&) = delete;
  WindowDamage& operator=(const WindowDamage&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Forgets what was drawn so far.
  void clear();
  // Watches for `span` and returns in how many of its 100 ms slots the
  // window was drawn to (0: not at all).
  int slots_drawn(std::chrono::milliseconds span);

 private:
  bool drain();  // whether anything was drawn since the last drain

  void* display_ = nullptr;
  unsigned long damage_ = 0;
  int event_base_ = 0;
  std::string error_;
};

}  // namespace testsupport
