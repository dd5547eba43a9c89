#include "platform/linux/x11_util.hpp"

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

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lk(registry_lock);
    for (Connection* c : registry) {
      if (c->display() == d) {
        c->note_error(e->error_code);
        return 0;
      }
    }
  }
  if (previous_handler && previous_handler != on_x_error) return previous_handler(d, e);
  return 0;
}

void install_handler_locked() {
  XErrorHandler current = XSetErrorHandler(on_x_error);
  if (current != on_x_error) previous_handler = current;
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
  registry.push_back(c.get());
  return c;
}

Connection::~Connection() {
  {
    std::lock_guard lk(registry_lock);
    std::erase(registry, this);
  }
  XCloseDisplay(dpy_);
}

std::string Connection::atom_name(Atom a) const {
  if (a == None) return {};
  char* n = XGetAtomName(dpy_, a);
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

bool Connection::sync_ok() {
  XSync(dpy_, False);
  return errors_.exchange(0) == 0;
}

}  // namespace platform::x11
