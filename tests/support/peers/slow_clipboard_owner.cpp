// A clipboard owner that answers some formats late, without holding up the
// others (as an application busy producing one big format would).
//
//   slow_clipboard_owner DELAY_MS [--busy]
//
// Owns CLIPBOARD with UTF8_STRING "fast text", text/html "<b>fast html</b>"
// at once, and application/x-slow-1..3 after DELAY_MS; other formats are
// refused. --busy: every answer comes DELAY_MS late, the list of formats
// too (an application whose main loop is busy). Prints "ready" once it owns
// the clipboard and "lost" when another client takes it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The flush lets a test reading the pipe see each line at once.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void notify(Display* d, const XSelectionRequestEvent& req) {
  // A requestor that names no property gets the data under the target atom, as ICCCM allows for
  // old clients.
  const Atom property = req.property == None ? req.target : req.property;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.property = property;
  reply.xselection.time = req.time;
  // With an empty event mask, the event goes to the client that created the requestor window. The
  // flush is needed because the loop may block in poll next.
  XSendEvent(d, req.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

void refuse(Display* d, const XSelectionRequestEvent& req) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  // Under ICCCM, a None property tells the requestor the conversion was refused.
  reply.xselection.property = None;
  reply.xselection.time = req.time;
  XSendEvent(d, req.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

void answer(Display* d, const XSelectionRequestEvent& req, Atom type, const std::string& data) {
  const Atom property = req.property == None ? req.target : req.property;
  // The whole value goes in one 8-bit property replacing any old one, with no incremental
  // transfer, then the requestor is notified.
  XChangeProperty(d, req.requestor, property, type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  notify(d, req);
}

}  // namespace

int main(int argc, char** argv) {
  // The delay defaults to 3000 ms. A non-numeric argument gives 0, meaning no delay. Busy mode
  // needs exactly "--busy" as the second argument.
  const auto delay = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 3000);
  const bool busy = argc > 2 && std::strcmp(argv[2], "--busy") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  // An unmapped 1 x 1 window, used only as the identity that owns the selection.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom html = XInternAtom(d, "text/html", False);
  std::vector<Atom> slow;
  for (int i = 1; i <= 3; ++i) slow.push_back(XInternAtom(d, ("application/x-slow-" + std::to_string(i)).c_str(), False));
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  // Exit code 2 means ownership was not granted; code 1 means no display could be opened.
  if (XGetSelectionOwner(d, clipboard) != w) return 2;
  say("ready");
  auto respond = [&](const XSelectionRequestEvent& req) {
    if (req.target == targets) {
      // Format-32 property data is passed as longs in Xlib. The list also names TARGETS itself and
      // the three slow formats.
      std::vector<long> list{static_cast<long>(targets), static_cast<long>(utf8), static_cast<long>(html)};
      for (Atom a : slow) list.push_back(static_cast<long>(a));
      const Atom property = req.property == None ? req.target : req.property;
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      notify(d, req);
    } else if (req.target == utf8) {
      answer(d, req, utf8, "fast text");
    } else if (req.target == html) {
      answer(d, req, html, "<b>fast html</b>");
    } else if (std::find(slow.begin(), slow.end(), req.target) != slow.end()) {
      // Each slow format answers "slow data", typed as the atom that was asked for.
      answer(d, req, req.target, "slow data");
    } else {
      refuse(d, req);
    }
  };
  // Answers due later, in the order asked.
  std::vector<std::pair<Clock::time_point, XSelectionRequestEvent>> later;
  while (true) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      // Losing the clipboard is reported, but requests that are already queued still get answered.
      if (ev.type == SelectionClear) say("lost");
      if (ev.type != SelectionRequest) continue;
      const auto& req = ev.xselectionrequest;
      const bool slow_format = std::find(slow.begin(), slow.end(), req.target) != slow.end();
      // In busy mode every request waits, TARGETS included. Otherwise only the three slow formats
      // do.
      if (busy || slow_format) {
        later.emplace_back(Clock::now() + delay, req);
      } else {
        respond(req);
      }
    }
    // -1 lets poll wait until X traffic arrives. Otherwise it is the milliseconds until the
    // earliest due answer, plus 1 so truncation never wakes early: 2.4 ms left gives 3.
    int timeout = -1;
    const auto now = Clock::now();
    // Due answers go out in queue order, and erase keeps the rest in arrival order.
    for (auto it = later.begin(); it != later.end();) {
      if (it->first <= now) {
        respond(it->second);
        it = later.erase(it);
      } else {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->first - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        ++it;
      }
    }
    // XPending has already emptied Xlib's queue, so waiting on the connection's socket cannot miss
    // a buffered event.
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    poll(&pfd, 1, timeout);
  }
}
