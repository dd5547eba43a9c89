#include "platform/x11/x11_util.hpp"

// The display's resource-ID mask is only named in Xlib's internal header,
// whose min/max macros must not reach the code below.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platform::x11 {

XID client_of(Display* d, XID resource) { return resource & ~d->resource_mask; }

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

constexpr const char* kMarkerAtom = "QUILLORA_OWN_KEYS";
constexpr size_t kMaxAnnounced = 16;  // batches whose markers never came are dropped past this

struct OwnKeys {
  std::mutex lock;
  Window window = None;
  uint64_t last_batch = 0;
  std::map<uint64_t, std::vector<OwnKey>> announced;  // by batch, until its opening marker
  uint64_t open_batch = 0;                             // between its markers
  std::deque<OwnKey> expected;                         // of the open batch, in order
};
OwnKeys own_keys;

void send_marker(Connection& conn, Window w, uint64_t batch, bool opening) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = conn.atom(kMarkerAtom);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(batch);
  ev.xclient.data.l[1] = opening ? 1 : 0;
  XSendEvent(conn.display(), w, False, NoEventMask, &ev);
}

}  // namespace

void set_own_key_window(Window w) {
  std::lock_guard lk(own_keys.lock);
  own_keys.window = w;
  own_keys.announced.clear();
  own_keys.open_batch = 0;
  own_keys.expected.clear();
}

void drop_own_key_window(Window w) {
  bool mine;
  {
    std::lock_guard lk(own_keys.lock);
    mine = own_keys.window == w;
  }
  if (mine) set_own_key_window(None);
}

uint64_t open_own_keys(Connection& conn, const std::vector<OwnKey>& keys) {
  Window w;
  uint64_t batch;
  {
    std::lock_guard lk(own_keys.lock);
    w = own_keys.window;
    if (w == None) return 0;
    batch = ++own_keys.last_batch;
    own_keys.announced[batch] = keys;
    while (own_keys.announced.size() > kMaxAnnounced) own_keys.announced.erase(own_keys.announced.begin());
  }
  send_marker(conn, w, batch, true);
  return batch;
}

void close_own_keys(Connection& conn, uint64_t batch) {
  if (batch == 0) return;
  Window w;
  {
    std::lock_guard lk(own_keys.lock);
    w = own_keys.window;
  }
  if (w != None) send_marker(conn, w, batch, false);
}

bool take_own_key_marker(const XEvent& ev) {
  if (ev.type != ClientMessage || ev.xclient.format != 32) return false;
  std::lock_guard lk(own_keys.lock);
  if (ev.xclient.window != own_keys.window || own_keys.window == None) return false;
  const auto batch = static_cast<uint64_t>(ev.xclient.data.l[0]);
  if (ev.xclient.data.l[1] == 1) {
    auto it = own_keys.announced.find(batch);
    own_keys.open_batch = batch;
    own_keys.expected.clear();
    if (it != own_keys.announced.end()) {
      own_keys.expected.assign(it->second.begin(), it->second.end());
      own_keys.announced.erase(it);
    }
  } else if (own_keys.open_batch == batch) {
    // Whatever did not come between the markers was never posted.
    own_keys.open_batch = 0;
    own_keys.expected.clear();
  }
  return true;
}

bool take_own_key(uint32_t code, bool down, bool from_xtest) {
  std::lock_guard lk(own_keys.lock);
  // Between the markers, and only keys that a synthetic device posted.
  if (own_keys.open_batch == 0 || !from_xtest) return false;
  // The first of ours that it matches, in the order posted (a key the
  // server dropped, such as a press of one already down, leaves a gap).
  for (auto it = own_keys.expected.begin(); it != own_keys.expected.end(); ++it) {
    if (it->code == code && it->down == down) {
      own_keys.expected.erase(it);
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
