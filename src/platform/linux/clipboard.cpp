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

#include "platform/linux/x11_util.hpp"
#include "platform/session.hpp"
#include "platform/wayland/seams.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// convert() waits this long for the owner's answer, or less when the read's budget ends first; an
// incremental answer then has until that same deadline plus this much again for all its chunks
// together.
constexpr auto kConvertTimeout = std::chrono::milliseconds(1000);  // the list of formats
// The default for read_all(): the TARGETS conversion and every format's conversion share this one
// budget.
constexpr auto kReadBudget = std::chrono::milliseconds(4000);      // all formats together
// Strictly larger: 262144 bytes still go in one property, 262145 go incrementally.
constexpr size_t kIncrThreshold = 256 * 1024;                      // larger data goes in chunks
// continue_transfer() rounds this down to whole items: 65536 bytes for formats 8 and 16, and 65536
// / 8 * 8 = 65536 for format 32 where an item is a long of 8 bytes.
constexpr size_t kIncrChunk = 64 * 1024;
// A requestor that takes no chunk for this long has given up on the transfer.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// Set through pthread attributes in create(), since the thread is made with pthread_create rather
// than std::thread.
constexpr size_t kThreadStack = 2 * 1024 * 1024;

// Targets that describe the selection rather than hold its content.
bool is_meta_target(const std::string& name) {
  // serve() does not count requests for these names as data requests, and do_read_all() never asks
  // the owner to convert them.
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// Xlib hands format-32 data as an array of long, so an item takes sizeof(long) bytes in memory;
// formats 8 and 16 take 1 and 2.
size_t item_bytes(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

// One incremental send in progress, found again by requestor window and property; `data` is its
// own copy of the format's bytes, so a new write does not change a transfer already under way.
struct OutgoingTransfer {
  Window requestor;
  Atom property;
  Atom type;
  int format;
  std::vector<unsigned char> data;
  size_t offset = 0;
  Clock::time_point deadline;  // dropped when no chunk is taken by then
};

// Its constructor is private, so it is made only through create(); each Xlib call runs on its own
// thread, and the public methods hand their work there through run() and block for the answer.
class XClipboard final : public Clipboard, public std::enable_shared_from_this<XClipboard> {
 public:
  // Order: the connection, then the window and atoms (constructor), then the wake pipe, then the
  // thread; on any failure the half-made object is dropped and its destructor cleans up what
  // exists.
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
    // The thread gets a raw pointer; it stays valid because the destructor joins the thread before
    // the members go away.
    const int rc = pthread_create(
        &c->thread_, &attr, [](void* self) -> void* {
          static_cast<XClipboard*>(self)->loop();
          return nullptr;
        },
        c.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return support::fail("cannot start the clipboard's thread");
    // Set only after pthread_create succeeded, so the destructor never joins a thread that was not
    // started.
    c->thread_started_ = true;
    pthread_setname_np(c->thread_, "clipboard");
    return c;
  }

  // When the last reference is dropped on the clipboard thread itself, joining would wait for the
  // very thread doing the join, so that thread is detached instead.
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

  // Blocks the caller until the clipboard thread has finished do_read_all(), which gives up on
  // formats not delivered within `budget`.
  support::Result<ClipboardContents> read_all_within(std::chrono::milliseconds budget) override {
    return run<support::Result<ClipboardContents>>([this, budget] { return do_read_all(budget); });
  }

  // The same bytes go out under several targets; TEXT is answered with type UTF8_STRING. STRING is
  // Latin-1 under X, so it is offered only when every byte is below 0x80: "héllo" gets no STRING
  // target.
  support::Result<uint64_t> write_text(const std::string& text) override {
    ClipboardContents c;
    std::vector<unsigned char> bytes(text.begin(), text.end());
    c.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, bytes});
    c.formats.push_back({"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, bytes});
    c.formats.push_back({"TEXT", "UTF8_STRING", 8, bytes});
    const bool ascii = std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) c.formats.push_back({"STRING", "STRING", 8, bytes});
    return write_all(c);
  }

  support::Result<uint64_t> write_all(const ClipboardContents& contents) override {
    // The lambda copies `contents`, so the caller's object may go away while the job waits in the
    // queue.
    return run<support::Result<uint64_t>>([this, contents] { return do_write(contents); });
  }

  // Read from other threads too (system_clipboard() checks it under its own lock).
  bool broken() const { return !conn_->alive(); }

  // Runs as a job because current_write_ belongs to the clipboard thread; asks the X server as
  // well, since another client may have taken the clipboard before its SelectionClear was handled.
  bool holds(uint64_t write) override {
    return run<bool>([this, write] {
      if (broken()) return false;
      return write != 0 && write == current_write_ &&
             XGetSelectionOwner(dpy(), clipboard_atom_) == window_;
    });
  }

  // Counted by count_request() under the write that was current when each request was served; 0
  // for a write that never got one.
  uint64_t data_requests(uint64_t write) override {
    std::lock_guard lk(count_lock_);
    auto it = requests_.find(write);
    return it == requests_.end() ? 0 : it->second;
  }

  // Example: with `seen` 0, a paste by another application reaches serve(), count_request() wakes
  // this wait, and 1 is returned. operator[] adds a zero entry for a write not seen yet.
  uint64_t wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(count_lock_);
    count_changed_.wait_for(lk, timeout, [&] { return requests_[write] > seen; });
    return requests_[write];
  }

 private:
  // A 1x1 InputOnly window off-screen, selecting PropertyChangeMask so changes to its own
  // properties (server_time(), incoming chunks) arrive as events. XSync makes the window and atoms
  // exist before the thread uses them.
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
    transfer_atom_ = conn_->atom("QUILLORA_CLIPBOARD");
    time_atom_ = conn_->atom("QUILLORA_TIME");
    XSync(d, False);
  }

  Display* dpy() const { return conn_->display(); }

  // Runs `job` on the clipboard thread and waits for its result.
  template <class R>
  R run(std::function<R()> job) {
    // The packaged_task sits in a shared_ptr because std::function needs a copyable callable; an
    // exception in the job reaches the caller through result.get().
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
    // The pipe is non-blocking: when it is full, a wake is already pending, so a failed write
    // loses nothing.
    [[maybe_unused]] auto n = write(wake_[1], &c, 1);
  }

  // Outgoing transfers whose requestor stopped taking chunks are dropped;
  // the time until the next such deadline (-1: none, wait for events).
  int expire_transfers() {
    const auto now = Clock::now();
    // A transfer whose deadline has passed is dropped without a final chunk; the requestor gets
    // nothing more.
    std::erase_if(transfers_, [&](const OutgoingTransfer& t) { return t.deadline <= now; });
    if (transfers_.empty()) return -1;
    auto next = transfers_.front().deadline;
    for (const auto& t : transfers_) next = std::min(next, t.deadline);
    // Rounded up so poll does not wake just before the deadline and spin: 1.2 ms left gives a 2 ms
    // timeout.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  void loop() {
    const int fd = ConnectionNumber(dpy());
    // Each round: serve queued X events, run the queued jobs, and only when none ran, flush and
    // sleep in poll.
    while (!stop_.load()) {
      while (XPending(dpy()) > 0) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        dispatch(ev);
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lk(jobs_lock_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      // A job can leave X events or new jobs behind, so the loop looks again before sleeping.
      if (!jobs.empty()) continue;
      // Replies written by serve() and dispatch() sit in Xlib's buffer until flushed; without this
      // a requestor could wait for the whole poll.
      XFlush(dpy());
      const int timeout = expire_transfers();
      if (stop_.load()) break;
      // Nothing to do until an event, a job or a transfer's deadline. A
      // broken connection has nothing more to say; jobs still get answers.
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      // With a broken connection only the wake pipe is watched, so a dead socket that polls as
      // readable does not make the loop spin; a timeout of -1 sleeps until a job or wake arrives.
      if (poll(fds, broken() ? 1 : 2, timeout) > 0 && (fds[0].revents & POLLIN)) {
        char buf[64];
        // Drains every pending wake byte; the non-blocking read stops with -1 once the pipe is
        // empty.
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  // Waits for an event that `match` takes, serving everything else
  // meanwhile; false at the deadline.
  bool wait_event(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent* out) {
    const int fd = ConnectionNumber(dpy());
    while (true) {
      while (XPending(dpy()) > 0) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        if (match(ev)) {
          *out = ev;
          return true;
        }
        dispatch(ev);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || broken()) return false;
      pollfd pfd{fd, POLLIN, 0};
      // At most 100 ms per poll, so the deadline is checked again even when no event comes.
      poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  void dispatch(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear:
        // Another client took the clipboard: holds() turns false for every earlier write.
        if (ev.xselectionclear.selection == clipboard_atom_) {
          owned_ = false;
          current_write_ = 0;
        }
        break;
      case PropertyNotify:
        // The requestor deleted the property, i.e. took the last chunk, so the next chunk is due.
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default: break;
    }
  }

  // A server timestamp, from a zero-length append to our own window.
  Time server_time() {
    // A zero-length append changes nothing, but the server still sends a PropertyNotify that
    // carries its own time, which is what selection ownership needs; CurrentTime is the fallback
    // after 500 ms.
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
    const Time t = server_time();
    // Returns write number 0 for a clear, which holds() never accepts.
    if (contents.empty()) {
      // Clearing: give the selection up, if it is ours.
      if (XGetSelectionOwner(dpy(), clipboard_atom_) == window_) XSetSelectionOwner(dpy(), clipboard_atom_, None, t);
      owned_ = false;
      current_write_ = 0;
      contents_ = {};
      XSync(dpy(), False);
      return uint64_t{0};
    }
    // contents_ is replaced before ownership is confirmed; on failure owned_ is false, so serve()
    // refuses every request for the stale contents.
    contents_ = contents;
    own_time_ = t;
    XSetSelectionOwner(dpy(), clipboard_atom_, window_, t);
    // A round trip to check: the server ignores XSetSelectionOwner when the given time is older
    // than the last ownership change.
    if (XGetSelectionOwner(dpy(), clipboard_atom_) != window_) {
      owned_ = false;
      current_write_ = 0;
      return support::fail("the X server did not give us the clipboard");
    }
    owned_ = true;
    // Write numbers start at 1 and grow with each successful write of this object.
    current_write_ = ++last_write_;
    return current_write_;
  }

  // The reply a requestor waits for; `property` None tells it the conversion was refused.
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
    // Refused unless we still own CLIPBOARD through this window; a request for another selection
    // or an owner we no longer are gets None.
    if (!owned_ || req.selection != clipboard_atom_ || req.owner != window_) return notify(req, None);
    conn_->clear_errors();
    if (req.target == targets_atom_) {
      // TARGETS lists TARGETS, TIMESTAMP and each stored format's target, as 32-bit atoms passed
      // in longs.
      std::vector<long> atoms{static_cast<long>(targets_atom_), static_cast<long>(timestamp_atom_)};
      for (const auto& f : contents_.formats) atoms.push_back(static_cast<long>(conn_->atom(f.target.c_str())));
      XChangeProperty(dpy(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      return notify(req, property);
    }
    if (req.target == timestamp_atom_) {
      // The server time at which this window took ownership in do_write().
      long t = static_cast<long>(own_time_);
      XChangeProperty(dpy(), req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return notify(req, property);
    }
    const std::string name = conn_->atom_name(req.target);
    const ClipboardFormat* f = contents_.find(name);
    if (!f) return notify(req, None);
    // Only content targets count as data requests for data_requests() and wait_for_data_request().
    if (!is_meta_target(name)) count_request();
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
    // The property length is in items: 10 bytes of format 8 make 10 items, 8 bytes of format 16
    // make 4.
    XChangeProperty(dpy(), req.requestor, property, type, f->format, PropModeReplace, f->data.data(),
                    static_cast<int>(f->data.size() / unit));
    notify(req, property);
  }

  void continue_transfer(Window w, Atom property) {
    // Only the first transfer matching window and property is advanced, one chunk per deletion.
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != property) continue;
      const size_t unit = item_bytes(it->format);
      const size_t left = it->data.size() - it->offset;
      // Example: 300000 bytes of format 8 go as four chunks of 65536, one of 37856, then one of
      // zero bytes that ends the transfer and removes it.
      const size_t n = std::min(left, kIncrChunk / unit * unit);
      // A zero-length chunk ends the transfer.
      XChangeProperty(dpy(), w, property, it->type, it->format, PropModeReplace, it->data.data() + it->offset,
                      static_cast<int>(n / unit));
      it->offset += n;
      it->deadline = Clock::now() + kTransferIdle;
      // Erasing invalidates `it`, which is safe only because the function returns right after.
      if (n == 0) transfers_.erase(it);
      XFlush(dpy());
      return;
    }
  }

  void count_request() {
    {
      std::lock_guard lk(count_lock_);
      // Counted under the write current when served; the notify follows outside the lock.
      ++requests_[current_write_];
    }
    count_changed_.notify_all();
  }

  // Reads a property of our window (and deletes it); none when missing.
  std::optional<ClipboardFormat> take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Deleting while reading (True) is what tells an incremental sender to put its next chunk; a
    // length of LONG_MAX / 4 32-bit units asks for the whole property.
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
      // `count` is in items, so the byte length is count times the item size (format 32 gives
      // longs).
      f.data.assign(data, data + count * item_bytes(format));
      XFree(data);
    }
    return f;
  }

  // One conversion of the selection into `target`; none when refused or late.
  std::optional<ClipboardFormat> convert(Atom target, Clock::time_point budget_end) {
    // Deleted first so a value left from an earlier conversion is not taken for this answer.
    XDeleteProperty(dpy(), window_, transfer_atom_);
    XConvertSelection(dpy(), clipboard_atom_, target, transfer_atom_, window_, CurrentTime);
    const auto deadline = std::min(budget_end, Clock::now() + kConvertTimeout);
    XEvent ev;
    const bool got = wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == clipboard_atom_ && e.xselection.target == target;
        },
        deadline, &ev);
    if (!got || ev.xselection.property == None) return std::nullopt;
    auto first = take_property(transfer_atom_);
    if (!first) return std::nullopt;
    // The INCR type means the owner sends the data in chunks; its value is only a size.
    if (first->type != "INCR") return first;
    // Incremental: each new value is one chunk; an empty one ends it.
    ClipboardFormat whole;
    whole.format = 8;
    while (true) {
      const bool more = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == transfer_atom_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          deadline + kConvertTimeout, &ev);
      if (!more) return std::nullopt;
      auto chunk = take_property(transfer_atom_);
      if (!chunk) return std::nullopt;
      if (chunk->data.empty()) {
        // The type of the empty closing chunk is used only when no data chunk came before it.
        if (whole.type.empty()) whole.type = chunk->type;
        return whole;
      }
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.data.insert(whole.data.end(), chunk->data.begin(), chunk->data.end());
    }
  }

  // Every format at once, each into a property of its own, so that a slow
  // format costs no other format its time; what has not arrived by the end
  // of the budget is left out.
  support::Result<ClipboardContents> do_read_all(std::chrono::milliseconds budget) {
    if (broken()) return support::fail("the X connection is broken");
    const Window owner = XGetSelectionOwner(dpy(), clipboard_atom_);
    // No owner: an empty clipboard, not an error.
    if (owner == None) return ClipboardContents{};
    // Our own contents are answered from memory without a conversion.
    if (owner == window_) return contents_;
    const auto budget_end = Clock::now() + budget;
    auto targets = convert(targets_atom_, budget_end);
    // TARGETS must be a list of 32-bit atoms, which Xlib hands as unsigned longs.
    if (!targets || targets->format != 32) return support::fail("the clipboard's owner did not list its formats");
    const auto* atoms = reinterpret_cast<const unsigned long*>(targets->data.data());
    const size_t n = targets->data.size() / sizeof(unsigned long);
    enum class State { Asked, Incr, Done, Failed };
    struct Pending {
      std::string name;
      Atom target;
      Atom property;
      State state = State::Asked;
      ClipboardFormat format;
    };
    std::vector<Pending> pending;
    for (size_t i = 0; i < n; ++i) {
      std::string name = conn_->atom_name(atoms[i]);
      if (name.empty() || is_meta_target(name)) continue;
      // A name listed twice is asked once, so each pending format has its own property.
      if (std::any_of(pending.begin(), pending.end(), [&](const Pending& p) { return p.name == name; })) continue;
      // The i-th format goes into the i-th property; properties are reused across reads, so an
      // answer to an earlier read can still land here, which the target check below turns away.
      const Atom property = read_property(pending.size());
      XDeleteProperty(dpy(), window_, property);
      XConvertSelection(dpy(), clipboard_atom_, atoms[i], property, window_, CurrentTime);
      pending.push_back({std::move(name), atoms[i], property});
    }
    // All conversion requests go out before waiting, so their answers can arrive in any order.
    XFlush(dpy());
    auto open = [&] {
      return std::any_of(pending.begin(), pending.end(),
                         [](const Pending& p) { return p.state == State::Asked || p.state == State::Incr; });
    };
    auto find = [&](Atom property, Atom target, State state) -> Pending* {
      for (auto& p : pending) {
        if (p.state == state && p.property == property && (target == None || p.target == target)) return &p;
      }
      return nullptr;
    };
    XEvent ev;
    while (open()) {
      const bool got = wait_event(
          [&](const XEvent& e) {
            if (e.type == SelectionNotify) {
              return e.xselection.requestor == window_ && e.xselection.selection == clipboard_atom_;
            }
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.state == PropertyNewValue && find(e.xproperty.atom, None, State::Incr);
          },
          budget_end, &ev);
      if (!got) break;
      if (ev.type == SelectionNotify) {
        Pending* p = nullptr;
        if (ev.xselection.property == None) {
          // Refused: matched by its target.
          for (auto& q : pending) {
            if (q.state == State::Asked && q.target == ev.xselection.target) p = &q;
          }
          if (p) p->state = State::Failed;
          continue;
        }
        // Matched by property and target, and only while still waiting for its first answer.
        p = find(ev.xselection.property, ev.xselection.target, State::Asked);
        if (!p) continue;  // a late answer to an earlier read
        auto first = take_property(p->property);
        if (!first) {
          p->state = State::Failed;
        } else if (first->type == "INCR") {
          // Incremental: each new value is one chunk; an empty one ends it.
          p->state = State::Incr;
          p->format.format = 8;
        } else {
          p->format = std::move(*first);
          p->state = State::Done;
        }
        continue;
      }
      // Never null: the match above accepted this PropertyNotify only when this same lookup found
      // an Incr entry, and nothing changed states since.
      Pending* p = find(ev.xproperty.atom, None, State::Incr);
      auto chunk = take_property(p->property);
      if (!chunk) {
        p->state = State::Failed;
      } else if (chunk->data.empty()) {
        if (p->format.type.empty()) p->format.type = chunk->type;
        p->state = State::Done;
      } else {
        p->format.type = chunk->type;
        p->format.format = chunk->format;
        p->format.data.insert(p->format.data.end(), chunk->data.begin(), chunk->data.end());
      }
    }
    // The formats keep the order of the owner's TARGETS list.
    ClipboardContents out;
    for (auto& p : pending) {
      if (p.state != State::Done) continue;  // a format the owner failed to deliver in time is left out
      p.format.target = std::move(p.name);
      out.formats.push_back(std::move(p.format));
    }
    return out;
  }

  // The property of our window that receives the i-th format of a read.
  Atom read_property(size_t i) {
    // Atoms "QUILLORA_CLIPBOARD_0", "_1", … are interned once and kept for later reads.
    while (read_properties_.size() <= i) {
      read_properties_.push_back(conn_->atom(("QUILLORA_CLIPBOARD_" + std::to_string(read_properties_.size())).c_str()));
    }
    return read_properties_[i];
  }

  std::unique_ptr<x11::Connection> conn_;
  Window window_ = None;
  Atom clipboard_atom_, targets_atom_, timestamp_atom_, incr_atom_, transfer_atom_, time_atom_;
  // [0] is read and drained by loop(), [1] is written by wake(); -1 until create() made the pipe.
  int wake_[2] = {-1, -1};
  pthread_t thread_{};
  bool thread_started_ = false;
  std::atomic<bool> stop_{false};

  std::mutex jobs_lock_;
  // Filled by run() on any thread and swapped out whole by loop() under jobs_lock_.
  std::deque<std::function<void()>> jobs_;

  // Clipboard thread only.
  bool owned_ = false;
  ClipboardContents contents_;
  Time own_time_ = CurrentTime;
  // 0 while we hold no write; otherwise the number do_write() returned for the contents now
  // offered.
  uint64_t current_write_ = 0;
  uint64_t last_write_ = 0;
  std::vector<OutgoingTransfer> transfers_;
  std::vector<Atom> read_properties_;

  std::mutex count_lock_;
  std::condition_variable count_changed_;
  // Request counts per write number, guarded by count_lock_ since the public counting methods read
  // it from other threads.
  std::map<uint64_t, uint64_t> requests_;
};

}  // namespace

// On Wayland with data-control the Wayland clipboard is used; otherwise one shared XClipboard,
// which callers still holding a replaced instance keep alive until they let go.
support::Result<std::shared_ptr<Clipboard>> system_clipboard() {
  // Without data-control (GNOME) XWayland's clipboard is the one that
  // reaches the focused native application.
  if (session().wayland() && session().has_data_control()) return wayland::system_clipboard();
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
