#pragma once
// A pointer for tests on wlroots compositors (Sway), whose headless backend
// has no pointer device: without one the seat offers clients no pointer at
// all. A virtual pointer (wlr virtual-pointer v1) is such a device; it moves
// to absolute positions of the output and clicks there.
//
//   testsupport::VirtualPointer pointer(runtime_dir / socket);
//   ASSERT_TRUE(pointer.ok()) << pointer.error();
//   pointer.click(640, 62, 1280, 800);
#include <cstdint>
#include <filesystem>
#include <string>

struct wl_display;
struct wl_proxy;

namespace testsupport {

class VirtualPointer {
 public:
  explicit VirtualPointer(const std::filesystem::path& wayland_socket);
  ~VirtualPointer();
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // To (x, y) of a `width` x `height` output; returns once the compositor
  // has taken it.
  bool move_to(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  // A left click at (x, y).
  bool click(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

 private:
  bool button(bool down);
  std::string error_;
  wl_display* display_ = nullptr;
  wl_proxy* registry_ = nullptr;
  wl_proxy* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* pointer_ = nullptr;
  uint32_t time_ms_ = 1;
};

}  // namespace testsupport
