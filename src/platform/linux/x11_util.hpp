#pragma once
// An X connection of our own (one per thread that needs X: the key tap, the
// clipboard, the key poster), with X errors caught per connection instead of
// ending the process; a connection whose server goes away is marked broken
// instead of ending the process (Xlib's default).
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace platform::x11 {

class Connection {
 public:
  // Opens $DISPLAY; the error says why it could not.
  static support::Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }
  std::string atom_name(Atom a) const;

  // Round trip to the server; true when no X error arrived since the last
  // call of this or clear_errors().
  bool sync_ok();
  void clear_errors() { errors_.store(0); }
  int last_error_code() const { return last_code_.load(); }

  // False once the connection broke (the server went away). Xlib calls on
  // a broken connection return at once and do nothing.
  bool alive() const { return !broken_.load(); }

  // Called by the process-wide error handlers.
  void note_error(int code) {
    last_code_.store(code);
    errors_.fetch_add(1);
  }
  void note_broken() { broken_.store(true); }

 private:
  explicit Connection(Display* d) : dpy_(d) {}
  Display* dpy_;
  std::atomic<int> errors_{0};
  std::atomic<int> last_code_{0};
  std::atomic<bool> broken_{false};
};

// Keys this process posts itself (the paste shortcut, and the user's held
// modifiers let go and pressed again around it) must not reach the key tap
// as the user's keys: the poster announces them, the tap takes them out.
struct OwnKey {
  uint32_t code;
  bool down;
};
// Announces `keys`, in the order they will be posted; forgotten after a
// second if they never arrive.
void expect_own_keys(const std::vector<OwnKey>& keys);
// True (and forgotten) when a key event is one announced.
bool take_own_key(uint32_t code, bool down);

}  // namespace platform::x11
