#pragma once
// The process's own Wayland connection for the platform seams (paste keys,
// clipboard, frontmost app): one thread reads and dispatches its events and
// runs the seams' jobs, so every Wayland object is only touched there. It
// sleeps in poll() while nothing happens.
#include <poll.h>
#include <sys/types.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paste_keys.hpp"
#include "platform/wayland/protocols.hpp"
#include "support/error.hpp"

namespace platform::wl {

// Where the key for a keysym sits in a keymap: its code (evdev + 8), the
// layout (group) that has it, and the shift level.
struct KeyPlace {
  xkb_keycode_t code = 0;
  xkb_layout_index_t layout = 0;
  xkb_level_index_t level = 0;
  bool operator==(const KeyPlace&) const = default;
};
// The key for `keysym` at the lowest level, preferring the first layout (a
// Russian-and-English map finds V in its English layout); none when no key
// yields it.
std::optional<KeyPlace> find_key(xkb_keymap* keymap, xkb_keysym_t keysym);

// The foreign-toplevel handles' state, as far as the events told.
struct Toplevel {
  std::string app_id;
  bool activated = false;
  // Events since the last `done` apply at the next one.
  std::string pending_app_id;
  std::optional<bool> pending_activated;
};

// Owns everything its thread can reach: the parts listening on it (the
// clipboard) and the data transfers it serves. It ends in this order: the
// thread stops, the transfers close, the parts go, the connection closes.
// When its last owner lets go on the connection's own thread, the thread
// finishes the teardown itself once its loop has stopped.
class Client {
 public:
  // Something that lives on the connection's thread (its listeners point
  // at it): kept until the thread has stopped.
  class Part {
   public:
    virtual ~Part() = default;
  };

  // The connection, made on first use (and again after the compositor went
  // away); an error when there is no Wayland display to reach.
  static support::Result<std::shared_ptr<Client>> get();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool broken() const { return broken_.load(); }

  // Runs `job` on the connection's thread and waits for its result.
  template <class R>
  R run(std::function<R()> job) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }
  void post(std::function<void()> job);

  // Only on the connection's thread:
  // Keeps `part` until the connection ends; it stays where it is.
  template <class T>
  T* adopt(std::unique_ptr<T> part) {
    T* p = part.get();
    parts_.push_back(std::move(part));
    return p;
  }
  // Writes `data` into `fd` as its reader takes it, from this thread's own
  // loop, then closes `fd`; a reader that takes nothing for a while is
  // given up. `data` is shared, never copied.
  void send_data(int fd, std::shared_ptr<const std::vector<unsigned char>> data);
  wl_display* display() const { return display_; }
  // The compositor's process, when the socket tells it (0 otherwise).
  pid_t compositor_pid() const { return compositor_pid_; }
  wl_seat* seat() const { return seat_; }
  const DataControl* data_control() const { return data_control_family_; }
  wl_proxy* data_control_manager() const { return data_control_; }
  // Sends the paste keys through the virtual keyboard and waits until the
  // compositor has taken them.
  support::Result<void> paste_keys(PasteKeys keys = PasteKeys::ControlV);
  // The app_id of the activated toplevel; none when the compositor tells no
  // toplevels at all.
  std::optional<std::string> active_app_id() const;
  // The seat keyboard's keymap (XKB text), "" before the seat told one.
  const std::string& seat_keymap() const { return seat_keymap_; }

  // Listener plumbing (the connection's thread).
  void on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void on_capabilities(uint32_t caps);
  void on_keymap(uint32_t format, int fd, uint32_t size);
  void on_toplevel(wl_proxy* handle);
  std::map<wl_proxy*, Toplevel> toplevels;
  bool toplevel_manager_finished = false;

 private:
  struct Transfer {
    int fd;
    std::shared_ptr<const std::vector<unsigned char>> data;
    size_t offset = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  Client() = default;
  ~Client();
  // The deleter of every shared_ptr<Client>.
  static void release(Client* c);
  bool start(support::Error* error);
  void loop();
  void serve_transfers(const pollfd* fds, size_t n);
  int transfer_timeout_ms();
  void run_jobs();
  bool prepare_keyboard();
  bool give_keyboard(xkb_keymap* map);
  bool upload_keymap(const std::string& text);
  std::string normalized_keymap(const std::string& text) const;
  uint32_t now_ms() const;

  wl_display* display_ = nullptr;
  pid_t compositor_pid_ = 0;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* seat_keyboard_ = nullptr;
  wl_proxy* keyboard_manager_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  wl_proxy* data_control_ = nullptr;
  const DataControl* data_control_family_ = nullptr;
  wl_proxy* toplevel_manager_ = nullptr;

  // Keymaps as xkbcommon writes them, so that equal maps compare equal.
  std::string seat_keymap_;     // the seat's keyboard's, as last announced
  std::string device_keymap_;   // our virtual keyboard's
  std::string followed_keymap_; // the seat's that the device was last made from
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;

  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool finish_on_thread_ = false;  // the thread deletes the object as it ends
  std::atomic<bool> broken_{false};
  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<Transfer> transfers_;
  std::mutex jobs_lock_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace platform::wl
