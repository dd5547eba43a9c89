#include "platform/linux/x11_util.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

namespace platform::x11 {
namespace {

// X reports errors through one process-wide handler. Errors on our own
// connections are recorded on the connection; everything else goes to the
// handler that was there before (GDK's, in the application).
std::mutex registry_lock;
std::vector<Connection*> registry;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

// Newest first: a connection still closing may share its display's address
// with one opened since.
Connection* find_locked(Display* d) {
  for (auto it = registry.rbegin(); it != registry.rend(); ++it) {
    if ((*it)->display() == d) return *it;
  }
  return nullptr;
}

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lk(registry_lock);
    if (Connection* c = find_locked(d)) {
      c->note_error(e->error_code);
      return 0;
    }
  }
  if (previous_handler && previous_handler != on_x_error) return previous_handler(d, e);
  return 0;
}

// A broken connection of ours is marked and returned from; Xlib then calls
// the connection's exit handler below instead of exit().
int on_io_error(Display* d) {
  {
    std::lock_guard lk(registry_lock);
    if (Connection* c = find_locked(d)) {
      c->note_broken();
      return 0;
    }
  }
  if (previous_io_handler && previous_io_handler != on_io_error) return previous_io_handler(d);
  return 0;
}

void on_io_exit(Display*, void* conn) { static_cast<Connection*>(conn)->note_broken(); }

void install_handler_locked() {
  XErrorHandler current = XSetErrorHandler(on_x_error);
  if (current != on_x_error) previous_handler = current;
  XIOErrorHandler current_io = XSetIOErrorHandler(on_io_error);
  if (current_io != on_io_error) previous_io_handler = current_io;
}

}  // namespace

support::Result<std::unique_ptr<Connection>> Connection::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    return support::fail(std::string("cannot open the X display ") + (name ? name : "(DISPLAY is not set)"));
  }
  std::unique_ptr<Connection> c(new Connection(d));
  std::lock_guard lk(registry_lock);
  // Installed again at each open: a toolkit started after us may have put
  // its own handler in front.
  install_handler_locked();
  XSetIOErrorExitHandler(d, on_io_exit, c.get());
  registry.push_back(c.get());
  return c;
}

Connection::~Connection() {
  // Closing a display after its server went away can hang inside Xlib (its
  // lock is left as the failed call had it): only the socket is closed.
  // Otherwise the close may be the first call to find the server gone; it
  // stays registered until then, or Xlib's default handler ends the process.
  if (broken_.load()) {
    close(ConnectionNumber(dpy_));
  } else {
    XCloseDisplay(dpy_);
  }
  std::lock_guard lk(registry_lock);
  std::erase(registry, this);
}

std::string Connection::atom_name(Atom a) const {
  if (a == None) return {};
  char* n = XGetAtomName(dpy_, a);
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

namespace {

struct ExpectedKey {
  OwnKey key;
  std::chrono::steady_clock::time_point until;
};
std::mutex own_keys_lock;
std::deque<ExpectedKey> own_keys;

}  // namespace

void expect_own_keys(const std::vector<OwnKey>& keys) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::lock_guard lk(own_keys_lock);
  for (const auto& k : keys) own_keys.push_back({k, until});
}

bool take_own_key(uint32_t code, bool down) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(own_keys_lock);
  while (!own_keys.empty() && own_keys.front().until < now) own_keys.pop_front();
  // The user's own keys may come in between ours.
  for (auto it = own_keys.begin(); it != own_keys.end(); ++it) {
    if (it->key.code == code && it->key.down == down) {
      own_keys.erase(it);
      return true;
    }
  }
  return false;
}

bool Connection::sync_ok() {
  XSync(dpy_, False);
  return errors_.exchange(0) == 0;
}

}  // namespace platform::x11
