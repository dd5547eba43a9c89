// The X11 CLIPBOARD selection. One thread owns an X connection and a hidden
// window: it serves other applications' requests for what we put on the
// clipboard (incrementally for large data), reads what others offer, and runs
// the calls of the Clipboard interface as jobs, so Xlib is only ever used
// from that thread.
#include "platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <atomic>

#include "platform/clipboard_readers.hpp"
#include "platform/x11/x11_util.hpp"
#include "platform/session.hpp"
#include "platform/x11/seams.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadBudget = std::chrono::milliseconds(4000);  // all formats together
constexpr size_t kReadPools = 4;                               // sets of properties reads take turns with
// Asked for when the owner has not listed its formats by the end of a
// save's budget: text, styled text, files and images as applications offer them.
constexpr const char* kLikelyTargets[] = {
    "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain", "text/html",
    "text/uri-list", "x-special/gnome-copied-files", "image/png",
};
constexpr size_t kIncrThreshold = 256 * 1024;                      // larger data goes in chunks
constexpr size_t kIncrChunk = 64 * 1024;
// A requestor that takes no chunk for this long has given up on the transfer.
constexpr auto kTransferIdle = std::chrono::seconds(5);
constexpr size_t kThreadStack = 2 * 1024 * 1024;

ClipboardContents text_contents(const std::string& text) {
  ClipboardContents c;
  std::vector<unsigned char> bytes(text.begin(), text.end());
  c.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, bytes});
  c.formats.push_back({"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, bytes});
  c.formats.push_back({"TEXT", "UTF8_STRING", 8, bytes});
  const bool ascii = std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) c.formats.push_back({"STRING", "STRING", 8, bytes});
  return c;
}

// How long the primary selection's owner has to answer before our text
// takes its place.
constexpr auto kPrimaryReadBudget = std::chrono::milliseconds(300);

// Targets that describe the selection rather than hold its content.
bool is_meta_target(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

size_t item_bytes(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

struct OutgoingTransfer {
  Window requestor;
  Atom property;
  Atom type;
  int format;
  std::vector<unsigned char> data;
  size_t offset = 0;
  Clock::time_point deadline;  // dropped when no chunk is taken by then
};

// What a save has gathered: the clipboard thread adds formats as they
// arrive, the paste's restore ends it.
class XSave final : public ClipboardSave {
 public:
  static std::shared_ptr<XSave> fixed(support::Result<ClipboardContents> r) {
    auto s = std::make_shared<XSave>();
    s->fixed_ = std::move(r);
    s->complete_ = true;
    return s;
  }

  support::Result<ClipboardContents> finish(std::chrono::milliseconds wait) override {
    std::unique_lock lk(lock_);
    if (!ended_) {
      // Nothing yet: the owner is late with everything, and its answers
      // come together once it gets to them.
      if (contents_.empty()) changed_.wait_for(lk, wait, [&] { return complete_; });
      ended_ = true;
    }
    if (fixed_) return *fixed_;
    if (contents_.empty()) return support::fail("nothing of what the clipboard held could be read");
    return contents_;
  }

  // Clipboard thread: `complete` when nothing more is due; false once the
  // save has ended (nothing more is wanted).
  bool add(std::vector<ClipboardFormat> formats, bool complete) {
    {
      std::lock_guard lk(lock_);
      if (ended_) return false;
      for (auto& f : formats) contents_.formats.push_back(std::move(f));
      complete_ = complete_ || complete;
    }
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<support::Result<ClipboardContents>> fixed_;
  ClipboardContents contents_;
  bool complete_ = false;
  bool ended_ = false;
};

class XClipboard final : public Clipboard, public std::enable_shared_from_this<XClipboard> {
 public:
  static support::Result<std::shared_ptr<XClipboard>> create() {
    auto conn = x11::Connection::open();
    if (!conn) return std::unexpected(conn.error());
    auto c = std::shared_ptr<XClipboard>(new XClipboard(std::move(*conn)));
    if (pipe2(c->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return support::fail("cannot create the clipboard's wake pipe");
    // The thread belongs to the object, which ends it when the last user
    // lets go (the connection was replaced, or the process ends).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    const int rc = pthread_create(
        &c->thread_, &attr, [](void* self) -> void* {
          static_cast<XClipboard*>(self)->loop();
          return nullptr;
        },
        c.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return support::fail("cannot start the clipboard's thread");
    c->thread_started_ = true;
    pthread_setname_np(c->thread_, "clipboard");
    return c;
  }

  ~XClipboard() override {
    if (thread_started_) {
      stop_.store(true);
      wake();
      if (pthread_equal(pthread_self(), thread_)) {
        pthread_detach(thread_);
      } else {
        pthread_join(thread_, nullptr);
      }
    }
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    if (window_ != None && conn_->alive()) XDestroyWindow(dpy(), window_);
  }

  support::Result<ClipboardContents> read_all() override { return read_all_within(kReadBudget); }

  support::Result<ClipboardContents> read_all_within(std::chrono::milliseconds budget) override {
    return run<support::Result<ClipboardContents>>([this, budget] { return do_read_all(budget); });
  }

  std::shared_ptr<ClipboardSave> save(std::chrono::milliseconds budget) override {
    return run<std::shared_ptr<ClipboardSave>>([this, budget] { return start_read(budget, true); });
  }

  support::Result<uint64_t> write_text(const std::string& text) override { return write_all(text_contents(text)); }

  support::Result<void> offer_as_primary() override {
    return run<support::Result<void>>([this] { return do_offer_as_primary(); });
  }

  support::Result<uint64_t> write_all(const ClipboardContents& contents) override {
    return run<support::Result<uint64_t>>([this, contents] { return do_write(contents); });
  }

  bool broken() const { return !conn_->alive(); }

  bool holds(uint64_t write) override {
    return run<bool>([this, write] {
      if (broken()) return false;
      return write != 0 && write == current_write_ &&
             XGetSelectionOwner(dpy(), clipboard_atom_) == window_;
    });
  }

  uint64_t data_requests(uint64_t write) override { return readers_.arm(write); }

  uint64_t wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) override {
    return readers_.wait(write, seen, timeout);
  }

 private:
  explicit XClipboard(std::unique_ptr<x11::Connection> conn) : conn_(std::move(conn)) {
    Display* d = dpy();
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, conn_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attrs);
    clipboard_atom_ = conn_->atom("CLIPBOARD");
    targets_atom_ = conn_->atom("TARGETS");
    timestamp_atom_ = conn_->atom("TIMESTAMP");
    incr_atom_ = conn_->atom("INCR");
    time_atom_ = conn_->atom("QUILLORA_TIME");
    primary_property_ = conn_->atom("QUILLORA_PRIMARY");
    XSync(d, False);
  }

  Display* dpy() const { return conn_->display(); }

  // Runs `job` on the clipboard thread and waits for its result.
  template <class R>
  R run(std::function<R()> job) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard lk(jobs_lock_);
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    return result.get();
  }

  void wake() {
    const char c = 1;
    [[maybe_unused]] auto n = write(wake_[1], &c, 1);
  }

  // Outgoing transfers whose requestor stopped taking chunks are dropped;
  // the time until the next such deadline (-1: none, wait for events).
  int expire_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const OutgoingTransfer& t) { return t.deadline <= now; });
    if (transfers_.empty()) return -1;
    auto next = transfers_.front().deadline;
    for (const auto& t : transfers_) next = std::min(next, t.deadline);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  void loop() {
    const int fd = ConnectionNumber(dpy());
    while (!stop_.load()) {
      while (XPending(dpy()) > 0) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        dispatch(ev);
      }
      publish_read();
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lk(jobs_lock_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      if (!jobs.empty()) continue;
      XFlush(dpy());
      const int timeout = expire_transfers();
      if (stop_.load()) break;
      // Nothing to do until an event, a job or a transfer's deadline. A
      // broken connection has nothing more to say; jobs still get answers.
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (poll(fds, broken() ? 1 : 2, timeout) > 0 && (fds[0].revents & POLLIN)) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  // Waits for an event that `match` takes (or until `done`), serving
  // everything else meanwhile; false at the deadline.
  bool wait_event(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent* out,
                  const std::function<bool()>& done = nullptr) {
    const int fd = ConnectionNumber(dpy());
    while (true) {
      while (XPending(dpy()) > 0) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        if (match(ev)) {
          *out = ev;
          publish_read();
          return true;
        }
        dispatch(ev);
      }
      publish_read();
      if (done && done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || broken()) return false;
      pollfd pfd{fd, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  void dispatch(const XEvent& ev) {
    if (read_event(ev)) return;
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_atom_) {
          owned_ = false;
          current_write_ = 0;
          end_primary_offer();
        } else if (ev.xselectionclear.selection == XA_PRIMARY) {
          // Someone selected something: the primary selection is theirs.
          primary_owned_ = false;
          primary_write_ = 0;
          primary_saved_.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default: break;
    }
  }

  // A server timestamp, from a zero-length append to our own window.
  Time server_time() {
    XChangeProperty(dpy(), window_, time_atom_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    const bool got = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == time_atom_;
        },
        Clock::now() + std::chrono::milliseconds(500), &ev);
    return got ? ev.xproperty.time : CurrentTime;
  }

  support::Result<uint64_t> do_write(const ClipboardContents& contents) {
    if (broken()) return support::fail("the X connection is broken");
    end_primary_offer();
    const Time t = server_time();
    if (contents.empty()) {
      // Clearing: give the selection up, if it is ours.
      if (XGetSelectionOwner(dpy(), clipboard_atom_) == window_) XSetSelectionOwner(dpy(), clipboard_atom_, None, t);
      owned_ = false;
      current_write_ = 0;
      contents_ = {};
      XSync(dpy(), False);
      return uint64_t{0};
    }
    contents_ = contents;
    own_time_ = t;
    XSetSelectionOwner(dpy(), clipboard_atom_, window_, t);
    if (XGetSelectionOwner(dpy(), clipboard_atom_) != window_) {
      owned_ = false;
      current_write_ = 0;
      return support::fail("the X server did not give us the clipboard");
    }
    owned_ = true;
    current_write_ = ++last_write_;
    readers_.written(current_write_);
    return current_write_;
  }

  // The primary selection offers the clipboard's text of our current write
  // (a terminal that pastes the primary selection then pastes it), and
  // what it held before goes back when that write ends.
  support::Result<void> do_offer_as_primary() {
    if (broken()) return support::fail("the X connection is broken");
    if (!owned_ || current_write_ == 0) return support::fail("the clipboard holds no text of ours to offer");
    if (primary_owned_ && primary_write_ == current_write_ &&
        XGetSelectionOwner(dpy(), XA_PRIMARY) == window_) {
      return {};
    }
    if (!primary_saved_) primary_saved_ = read_primary();
    const Time t = server_time();
    XSetSelectionOwner(dpy(), XA_PRIMARY, window_, t);
    if (XGetSelectionOwner(dpy(), XA_PRIMARY) != window_) {
      primary_saved_.reset();
      return support::fail("the X server did not give us the primary selection");
    }
    primary_owned_ = true;
    primary_time_ = t;
    primary_contents_ = contents_;
    primary_write_ = current_write_;
    return {};
  }

  // Puts back what the primary selection held before it offered our text,
  // while it is still ours.
  void end_primary_offer() {
    if (primary_write_ == 0) return;
    primary_write_ = 0;
    std::optional<ClipboardContents> saved = std::exchange(primary_saved_, std::nullopt);
    if (!primary_owned_ || XGetSelectionOwner(dpy(), XA_PRIMARY) != window_) {
      primary_owned_ = false;
      return;
    }
    if (!saved || saved->empty()) {
      // Nothing was selected (or nothing of it could be read): none again.
      XSetSelectionOwner(dpy(), XA_PRIMARY, None, CurrentTime);
      primary_owned_ = false;
      primary_contents_ = {};
      return;
    }
    primary_contents_ = std::move(*saved);
  }

  // The primary selection's text as it is now: empty contents when nothing
  // is selected, none when its owner gave nothing in time. Our own offer
  // of an earlier text is read as what it holds.
  std::optional<ClipboardContents> read_primary() {
    const Window owner = XGetSelectionOwner(dpy(), XA_PRIMARY);
    if (owner == None) return ClipboardContents{};
    if (owner == window_) return primary_owned_ ? std::optional(primary_contents_) : std::nullopt;
    const auto deadline = Clock::now() + kPrimaryReadBudget;
    for (const char* target : {"UTF8_STRING", "STRING"}) {
      const Atom want = conn_->atom(target);
      XDeleteProperty(dpy(), window_, primary_property_);
      XConvertSelection(dpy(), XA_PRIMARY, want, primary_property_, window_, CurrentTime);
      XFlush(dpy());
      XEvent ev;
      const bool answered = wait_event(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                   e.xselection.selection == XA_PRIMARY && e.xselection.target == want;
          },
          deadline, &ev);
      if (!answered) return std::nullopt;
      if (ev.xselection.property == None) continue;  // refused: the next form
      auto got = take_property(primary_property_);
      if (!got) continue;
      if (got->type == "INCR") {
        // Chunk by chunk, each a new value of the property; empty ends it.
        got->data.clear();
        while (true) {
          const bool chunk = wait_event(
              [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == primary_property_ && e.xproperty.state == PropertyNewValue;
              },
              deadline + std::chrono::seconds(2), &ev);
          if (!chunk) return std::nullopt;
          auto part = take_property(primary_property_);
          if (!part) return std::nullopt;
          if (part->data.empty()) break;
          got->data.insert(got->data.end(), part->data.begin(), part->data.end());
        }
      }
      std::string text;
      if (want == XA_STRING) {
        // STRING is Latin-1.
        for (unsigned char ch : got->data) {
          if (ch < 0x80) {
            text += static_cast<char>(ch);
          } else {
            text += static_cast<char>(0xc0 | (ch >> 6));
            text += static_cast<char>(0x80 | (ch & 0x3f));
          }
        }
      } else {
        text.assign(got->data.begin(), got->data.end());
      }
      return text_contents(text);
    }
    return std::nullopt;
  }

  void notify(const XSelectionRequestEvent& req, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = req.display;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = property;
    reply.xselection.time = req.time;
    XSendEvent(dpy(), req.requestor, False, NoEventMask, &reply);
  }

  void serve(const XSelectionRequestEvent& req) {
    const Atom property = req.property == None ? req.target : req.property;  // obsolete clients
    const bool primary = req.selection == XA_PRIMARY && primary_owned_;
    if (req.owner != window_ || !(primary || (owned_ && req.selection == clipboard_atom_))) return notify(req, None);
    const ClipboardContents& contents = primary ? primary_contents_ : contents_;
    // A read of the primary selection while it offers our clipboard text is
    // a request for that text too (the paste of a terminal that reads it).
    const bool counts = !primary || primary_write_ != 0;
    conn_->clear_errors();
    if (req.target == targets_atom_) {
      std::vector<long> atoms{static_cast<long>(targets_atom_), static_cast<long>(timestamp_atom_)};
      for (const auto& f : contents.formats) atoms.push_back(static_cast<long>(conn_->atom(f.target.c_str())));
      XChangeProperty(dpy(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      return notify(req, property);
    }
    if (req.target == timestamp_atom_) {
      long t = static_cast<long>(primary ? primary_time_ : own_time_);
      XChangeProperty(dpy(), req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return notify(req, property);
    }
    const std::string name = conn_->atom_name(req.target);
    const ClipboardFormat* f = contents.find(name);
    if (!f) return notify(req, None);
    if (!is_meta_target(name) && counts) count_request(req.requestor);
    const Atom type = conn_->atom(f->type.c_str());
    const size_t unit = item_bytes(f->format);
    if (f->data.size() > kIncrThreshold) {
      // Large data goes in chunks, each sent when the requestor has taken
      // (deleted) the one before.
      XSelectInput(dpy(), req.requestor, PropertyChangeMask);
      long size = static_cast<long>(f->data.size());
      XChangeProperty(dpy(), req.requestor, property, incr_atom_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfers_.push_back({req.requestor, property, type, f->format, f->data, 0, Clock::now() + kTransferIdle});
      return notify(req, property);
    }
    XChangeProperty(dpy(), req.requestor, property, type, f->format, PropModeReplace, f->data.data(),
                    static_cast<int>(f->data.size() / unit));
    notify(req, property);
  }

  void continue_transfer(Window w, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != property) continue;
      const size_t unit = item_bytes(it->format);
      const size_t left = it->data.size() - it->offset;
      const size_t n = std::min(left, kIncrChunk / unit * unit);
      // A zero-length chunk ends the transfer.
      XChangeProperty(dpy(), w, property, it->type, it->format, PropModeReplace, it->data.data() + it->offset,
                      static_cast<int>(n / unit));
      it->offset += n;
      it->deadline = Clock::now() + kTransferIdle;
      if (n == 0) transfers_.erase(it);
      XFlush(dpy());
      return;
    }
  }

  XID client_of(Window w) const { return x11::client_of(dpy(), w); }

  // The window manager's client (the compositor's own under XWayland), by
  // its supporting window; 0 when there is none.
  XID window_manager_client() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window check = None;
    if (XGetWindowProperty(dpy(), conn_->root(), conn_->atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
      check = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return check == None ? 0 : client_of(check);
  }

  // The client holding the keyboard focus; none when the desktop does not
  // say (focus following the pointer, no window manager's active window).
  std::optional<XID> focused_client() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy(), &focus, &revert);
    if (focus == None || focus == PointerRoot) {
      focus = None;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy(), conn_->root(), conn_->atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                             &format, &count, &after, &data) == Success &&
          data && format == 32 && count == 1) {
        focus = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      }
      if (data) XFree(data);
    }
    if (focus == None) return std::nullopt;
    return client_of(focus);
  }

  // A request from another client: a paste only when that client holds the
  // focus (a clipboard manager reading every new owner does not). Under
  // XWayland the compositor's own client holds it for a native application
  // and asks on its behalf.
  void count_request(Window requestor) {
    const XID client = client_of(requestor);
    if (session().wayland() && client == window_manager_client()) {
      // The compositor reads every new owner for its own clipboard and asks
      // again when a native application pastes, whichever X window holds
      // the X focus: never a watcher, and its read counts.
      readers_.asked(current_write_, {std::string(PasteReaders::kCompositor)}, std::nullopt);
      return;
    }
    const auto focused = focused_client();
    readers_.asked(current_write_, {"x-client:" + std::to_string(client)},
                   focused ? std::optional<bool>(*focused == client) : std::nullopt);
  }

  // Reads a property of our window (and deletes it); none when missing.
  std::optional<ClipboardFormat> take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(dpy(), window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                      &format, &count, &after, &data);
    if (rc != Success || type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    ClipboardFormat f;
    f.type = conn_->atom_name(type);
    f.format = format;
    if (data) {
      f.data.assign(data, data + count * item_bytes(format));
      XFree(data);
    }
    return f;
  }

  // Reading is a state machine driven by the events it waits for, so that
  // a save can go on gathering a slow owner's answers after it returned.
  // Only one read is under way at a time; a new one ends the last.
  std::shared_ptr<XSave> start_read(std::chrono::milliseconds budget, bool keep_going) {
    if (broken()) return XSave::fixed(support::fail("the X connection is broken"));
    end_read();
    const Window owner = XGetSelectionOwner(dpy(), clipboard_atom_);
    if (owner == None) return XSave::fixed(ClipboardContents{});
    if (owner == window_) return XSave::fixed(contents_);
    auto save = std::make_shared<XSave>();
    read_.emplace();
    read_->save = save;
    read_->owner = owner;
    read_->pool = next_pool_++ % kReadPools;
    read_->targets_property = read_property(read_->pool, 0);
    XDeleteProperty(dpy(), window_, read_->targets_property);
    XConvertSelection(dpy(), clipboard_atom_, targets_atom_, read_->targets_property, window_, CurrentTime);
    XFlush(dpy());
    const auto end = Clock::now() + budget;
    serve_until([&] { return !read_ || read_->save != save; }, end);
    if (read_ && read_->save == save) {
      if (!keep_going) {
        end_read();
      } else if (read_->targets == State::Asked) {
        // The owner has not even listed its formats. Asked now, before the
        // clipboard is taken, the usual ones are still answered by it; the
        // list itself comes too late for anything else to be asked.
        for (const char* name : kLikelyTargets) ask(name, conn_->atom(name));
        XFlush(dpy());
      }
    }
    return save;
  }

  void ask(std::string name, Atom target) {
    for (const auto& f : read_->formats) {
      if (f.name == name) return;
    }
    const Atom property = read_property(read_->pool, read_->formats.size() + 1);
    XDeleteProperty(dpy(), window_, property);
    XConvertSelection(dpy(), clipboard_atom_, target, property, window_, CurrentTime);
    read_->formats.push_back({std::move(name), target, property});
  }

  // The read's part of dispatch(): true when the event was an answer to it.
  bool read_event(const XEvent& ev) {
    if (ev.type == SelectionNotify) {
      const auto& sel = ev.xselection;
      if (sel.requestor != window_ || sel.selection != clipboard_atom_) return false;
      if (!read_) {
        // A late answer to a read that has ended.
        if (sel.property != None && is_read_property(sel.property)) XDeleteProperty(dpy(), window_, sel.property);
        return true;
      }
      if (sel.target == targets_atom_ && read_->targets == State::Asked &&
          (sel.property == None || sel.property == read_->targets_property)) {
        take_targets(sel.property);
        return true;
      }
      for (auto& f : read_->formats) {
        if (f.state != State::Asked || f.target != sel.target) continue;
        if (sel.property == None) {
          f.state = State::Failed;  // refused
        } else if (sel.property == f.property) {
          auto first = take_property(f.property);
          if (!first) {
            f.state = State::Failed;
          } else if (first->type == "INCR") {
            // Incremental: each new value is one chunk; an empty one ends it.
            f.state = State::Incr;
            f.format.format = 8;
          } else {
            f.format = std::move(*first);
            f.state = State::Done;
          }
        } else {
          continue;
        }
        return true;
      }
      if (sel.property != None && is_read_property(sel.property)) XDeleteProperty(dpy(), window_, sel.property);
      return true;
    }
    if (ev.type == PropertyNotify && read_ && ev.xproperty.window == window_ &&
        ev.xproperty.state == PropertyNewValue) {
      for (auto& f : read_->formats) {
        if (f.state != State::Incr || f.property != ev.xproperty.atom) continue;
        auto chunk = take_property(f.property);
        if (!chunk) {
          f.state = State::Failed;
        } else if (chunk->data.empty()) {
          if (f.format.type.empty()) f.format.type = chunk->type;
          f.state = State::Done;
        } else {
          f.format.type = chunk->type;
          f.format.format = chunk->format;
          f.format.data.insert(f.format.data.end(), chunk->data.begin(), chunk->data.end());
        }
        return true;
      }
    }
    return false;
  }

  // The owner's list of formats: each is asked for, as long as it still
  // owns the clipboard (asked later, the question would come to us).
  void take_targets(Atom property) {
    read_->targets = State::Failed;
    std::optional<ClipboardFormat> list;
    if (property != None) list = take_property(property);
    if (XGetSelectionOwner(dpy(), clipboard_atom_) != read_->owner) return;
    if (!list || list->format != 32) {
      // An owner that cannot list its formats may still give the usual ones.
      for (const char* name : kLikelyTargets) ask(name, conn_->atom(name));
      XFlush(dpy());
      return;
    }
    read_->targets = State::Done;
    const auto* atoms = reinterpret_cast<const unsigned long*>(list->data.data());
    const size_t n = list->data.size() / sizeof(unsigned long);
    for (size_t i = 0; i < n; ++i) {
      std::string name = conn_->atom_name(atoms[i]);
      if (name.empty() || is_meta_target(name)) continue;
      ask(std::move(name), atoms[i]);
    }
    XFlush(dpy());
  }

  // Hands what has arrived to the save, all of one batch of events at once;
  // the read ends when nothing more is due or its save has ended.
  void publish_read() {
    if (!read_) return;
    std::vector<ClipboardFormat> arrived;
    bool due = read_->targets == State::Asked;
    for (auto& f : read_->formats) {
      if (f.state == State::Done && !f.published) {
        f.published = true;
        f.format.target = f.name;
        arrived.push_back(f.format);
      }
      if (f.state == State::Asked || f.state == State::Incr) due = true;
    }
    if (!read_->save->add(std::move(arrived), !due) || !due) read_.reset();
  }

  void end_read() {
    if (!read_) return;
    read_->save->add({}, true);
    read_.reset();
  }

  bool is_read_property(Atom a) const {
    for (const auto& pool : read_properties_) {
      if (std::find(pool.begin(), pool.end(), a) != pool.end()) return true;
    }
    return false;
  }

  // Serves events until `done` or the deadline; false at the deadline.
  bool serve_until(const std::function<bool()>& done, Clock::time_point deadline) {
    XEvent unused;
    return wait_event([&](const XEvent&) { return false; }, deadline, &unused, done);
  }

  // Everything at once, each format into a property of its own, so that a
  // slow format costs no other format its time; what has not arrived by the
  // end of the budget is left out.
  support::Result<ClipboardContents> do_read_all(std::chrono::milliseconds budget) {
    return start_read(budget, false)->finish(std::chrono::milliseconds(0));
  }

  // The property of our window that receives the i-th answer of a read
  // (0: the list of formats). Reads take turns among a few sets, so that a
  // late answer to one read does not land in the next one's property.
  Atom read_property(size_t pool, size_t i) {
    if (read_properties_.size() <= pool) read_properties_.resize(pool + 1);
    auto& atoms = read_properties_[pool];
    while (atoms.size() <= i) {
      const std::string name = "QUILLORA_CLIPBOARD_" + std::to_string(pool) + "_" + std::to_string(atoms.size());
      atoms.push_back(conn_->atom(name.c_str()));
    }
    return atoms[i];
  }

  std::unique_ptr<x11::Connection> conn_;
  Window window_ = None;
  Atom clipboard_atom_, targets_atom_, timestamp_atom_, incr_atom_, time_atom_, primary_property_;
  int wake_[2] = {-1, -1};
  pthread_t thread_{};
  bool thread_started_ = false;
  std::atomic<bool> stop_{false};

  std::mutex jobs_lock_;
  std::deque<std::function<void()>> jobs_;

  // Clipboard thread only.
  bool owned_ = false;
  ClipboardContents contents_;
  Time own_time_ = CurrentTime;
  uint64_t current_write_ = 0;
  uint64_t last_write_ = 0;
  std::vector<OutgoingTransfer> transfers_;
  // The primary selection, while we hold it: our write's text (primary_write_
  // names that write) or, after it, what it held before.
  bool primary_owned_ = false;
  ClipboardContents primary_contents_;
  Time primary_time_ = CurrentTime;
  uint64_t primary_write_ = 0;
  std::optional<ClipboardContents> primary_saved_;  // none: could not be read
  enum class State { Asked, Incr, Done, Failed };
  struct ReadFormat {
    std::string name;
    Atom target;
    Atom property;
    State state = State::Asked;
    ClipboardFormat format;
    bool published = false;  // handed to the save
  };
  struct ActiveRead {
    std::shared_ptr<XSave> save;
    Window owner = None;
    size_t pool = 0;
    Atom targets_property = None;
    State targets = State::Asked;
    std::vector<ReadFormat> formats;
  };
  std::optional<ActiveRead> read_;
  size_t next_pool_ = 0;
  std::vector<std::vector<Atom>> read_properties_;

  PasteReaders readers_;  // any thread
};

}  // namespace

support::Result<std::shared_ptr<Clipboard>> x11::system_clipboard() {
  static std::mutex lock;
  static std::shared_ptr<XClipboard> instance;
  std::lock_guard lk(lock);
  // A clipboard whose X server went away is replaced by one on $DISPLAY now.
  if (!instance || instance->broken()) {
    auto made = XClipboard::create();
    if (!made) return std::unexpected(made.error());
    instance = std::move(*made);
  }
  return std::shared_ptr<Clipboard>(instance);
}

}  // namespace platform
