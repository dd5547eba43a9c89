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

// The X client that made `resource` (a window, ...): resource IDs are the
// client's base with bits of the server's mask.
XID client_of(Display* d, XID resource);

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
// as the user's keys. The poster sends the tap's window a marker before its
// keys and one after, on the connection it posts them on: the server keeps
// that order, so the tap takes exactly the announced keys, in order, between
// the two markers, however late they come, and nothing else.
struct OwnKey {
  uint32_t code;
  bool down;
};

// The tap's window for the markers; dropping it (when that tap ends)
// leaves a newer tap's in place.
void set_own_key_window(Window w);
void drop_own_key_window(Window w);

// The poster: announces `keys` and sends the opening marker on `conn`
// (before posting them); nothing is announced when no tap runs. The
// batch's number, for the closing marker (0: none).
uint64_t open_own_keys(Connection& conn, const std::vector<OwnKey>& keys);
// The poster: the closing marker, after the keys.
void close_own_keys(Connection& conn, uint64_t batch);

// The tap: true when `ev` is a marker (then taken into account).
bool take_own_key_marker(const XEvent& ev);
// The tap: true (and taken) when a key event is the next of ours.
// `from_xtest`: whether it came from a device that posts synthetic keys.
bool take_own_key(uint32_t code, bool down, bool from_xtest);

}  // namespace platform::x11
