// The clipboard through the data-control protocol (wlr or ext, whichever the
// compositor offers): it reaches the selection without a focused window. It
// lives on the Wayland connection's thread, which owns it; what we offer is
// written by that thread's loop as readers take it, and what we read comes
// through pipes read off that thread, so a slow application never holds up
// another's events.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include "platform/clipboard.hpp"
#include "platform/clipboard_readers.hpp"
#include "platform/wayland/client.hpp"
#include "platform/wayland/seams.hpp"
#include "support/os_thread.hpp"

namespace platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
using wl::Client;

constexpr auto kReadBudget = std::chrono::milliseconds(4000);  // all formats together
constexpr size_t kMaxFormatBytes = 64u * 1024 * 1024;          // larger data is not kept
// A save stops waiting for a busy owner after this long, even if nobody
// ends it.
constexpr auto kSaveLimit = std::chrono::seconds(60);

// Formats that describe the selection rather than hold its content (X11
// clients through XWayland may list them).
bool is_meta(const std::string& mime) {
  return mime == "TARGETS" || mime == "TIMESTAMP" || mime == "MULTIPLE" || mime == "SAVE_TARGETS" ||
         mime == "DELETE" || mime == "INSERT_SELECTION" || mime == "INSERT_PROPERTY";
}

// What a save has gathered: a reader thread of its own adds each format as
// its owner finishes writing it, so a busy owner's copy still comes in
// after the paste has taken the clipboard; the paste's restore ends it.
class PipeSave final : public ClipboardSave {
 public:
  static std::shared_ptr<PipeSave> start(std::vector<std::string> mimes, std::vector<int> fds) {
    auto state = std::make_shared<State>();
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto save = std::shared_ptr<PipeSave>(new PipeSave(state));
    support::spawn_detached([state, mimes = std::move(mimes), fds = std::move(fds)] { read(*state, mimes, fds); });
    return save;
  }

  ~PipeSave() override { end(); }

  // Waits up to `budget` for every format; what is missing may still come.
  void wait_complete(std::chrono::milliseconds budget) {
    std::unique_lock lk(state_->lock);
    state_->changed.wait_for(lk, budget, [&] { return state_->complete; });
  }

  support::Result<ClipboardContents> finish(std::chrono::milliseconds wait) override {
    std::unique_lock lk(state_->lock);
    if (!state_->ended) {
      // Nothing yet: the owner is busy, and its answers come once it gets
      // to them.
      if (state_->contents.empty()) state_->changed.wait_for(lk, wait, [&] { return state_->complete; });
      lk.unlock();
      end();
      lk.lock();
    }
    if (state_->contents.empty()) return support::fail("the clipboard's owner delivered none of its formats in time");
    return state_->contents;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    ClipboardContents contents;
    bool complete = false;  // every pipe has ended
    bool ended = false;     // nothing more is wanted
    int wake = -1;          // wakes the reader when the save ends
    ~State() {
      if (wake >= 0) close(wake);
    }
  };

  explicit PipeSave(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void end() {
    {
      std::lock_guard lk(state_->lock);
      if (state_->ended) return;
      state_->ended = true;
    }
    const uint64_t one = 1;
    if (state_->wake >= 0) {
      [[maybe_unused]] auto n = write(state_->wake, &one, sizeof one);
    }
  }

  // The reader thread: every pipe to its end, until the save ends or its
  // limit passes.
  static void read(State& state, const std::vector<std::string>& mimes, std::vector<int> fds) {
    const auto limit = Clock::now() + kSaveLimit;
    std::vector<std::vector<unsigned char>> partial(fds.size());
    std::vector<bool> open(fds.size(), true);
    size_t left = fds.size();
    while (left > 0) {
      {
        std::lock_guard lk(state.lock);
        if (state.ended) break;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (ms <= 0) break;
      std::vector<pollfd> p{{state.wake, POLLIN, 0}};
      std::vector<size_t> which;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (open[i]) {
          p.push_back({fds[i], POLLIN, 0});
          which.push_back(i);
        }
      }
      if (poll(p.data(), p.size(), static_cast<int>(ms)) <= 0) continue;
      for (size_t k = 1; k < p.size(); ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t i = which[k - 1];
        unsigned char buf[65536];
        const ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n > 0) {
          partial[i].insert(partial[i].end(), buf, buf + n);
          if (partial[i].size() <= kMaxFormatBytes) continue;
          partial[i] = {};  // too large: left out
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        open[i] = false;
        --left;
        if (n == 0) {
          std::lock_guard lk(state.lock);
          if (!state.ended) state.contents.formats.push_back({mimes[i], mimes[i], 8, std::move(partial[i])});
        }
        state.changed.notify_all();
      }
    }
    for (int fd : fds) close(fd);
    {
      std::lock_guard lk(state.lock);
      state.complete = true;
    }
    state.changed.notify_all();
  }

  std::shared_ptr<State> state_;
};

class Selection;

struct Listeners {
  static void data_offer(void* data, wl_proxy*, wl_proxy* offer);
  static void selection(void* data, wl_proxy*, wl_proxy* offer);
  static void finished(void* data, wl_proxy*);
  static void primary_selection(void* data, wl_proxy*, wl_proxy* offer);
  static void offer_mime(void* data, wl_proxy* offer, const char* mime);
  static void send(void* data, wl_proxy* source, const char* mime, int32_t fd);
  static void cancelled(void* data, wl_proxy* source);
};
const wl::DataControlDeviceListener kDevice = {Listeners::data_offer, Listeners::selection, Listeners::finished,
                                               Listeners::primary_selection};
const wl::DataControlOfferListener kOffer = {Listeners::offer_mime};
const wl::DataControlSourceListener kSource = {Listeners::send, Listeners::cancelled};

template <class L>
void listen(wl_proxy* p, const L& listener, void* data) {
  wl_proxy_add_listener(p, reinterpret_cast<void (**)(void)>(const_cast<L*>(&listener)), data);
}

// The process that started `pid` and the program `pid` runs; an empty
// parent when it cannot be read.
std::pair<std::string, std::string> process_origin(const std::string& pid) {
  const std::filesystem::path proc = std::filesystem::path("/proc") / pid;
  // stat: "pid (comm) state ppid ...".
  std::ifstream stat_file(proc / "stat");
  std::string line;
  std::getline(stat_file, line);
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 > line.size()) return {};
  std::istringstream fields(line.substr(close_paren + 2));
  std::string state, parent;
  if (!(fields >> state >> parent)) return {};
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc / "exe", ec).string();
  if (exe.empty()) {
    std::ifstream comm(proc / "comm");
    std::getline(comm, exe);
  }
  return {parent, exe};
}

std::string program_key(const std::string& parent, const std::string& exe) { return "program:" + parent + ":" + exe; }

// The processes holding the other end of `fd` (the pipe, or the file, a
// reader handed the compositor), named by keys a watcher can be known by
// again: the process itself, the program together with the process that
// started it, and that process as its parent (a watcher that hands each
// selection to a command). Empty when no process we may look at holds it.
std::vector<std::string> pipe_reader(int fd, pid_t compositor) {
  struct stat ours{};
  if (fstat(fd, &ours) != 0) return {};
  const std::string self = std::to_string(getpid());
  // The compositor reads for X11 applications (it may also still hold the
  // end it passed on): it is never taken for a watcher.
  const std::string passer = std::to_string(compositor);
  std::vector<std::string> keys;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    std::error_code fd_ec;
    bool holds = false;
    for (const auto& entry : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      struct stat theirs{};
      if (stat(entry.path().c_str(), &theirs) == 0 && theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    if (pid == passer) {
      keys.push_back(std::string(PasteReaders::kCompositor));
      continue;
    }
    const auto [parent, exe] = process_origin(pid);
    if (parent.empty()) continue;
    keys.push_back(std::string(PasteReaders::kProcessPrefix) + pid);
    keys.push_back(program_key(parent, exe));
    // A watcher that hands each selection to a command of its own is known
    // by itself too, when it holds the data before the command does.
    keys.push_back(std::string(PasteReaders::kParentPrefix) + parent);
    // A command that runs a command of its own (sh -c "...") may be the only
    // one seen: its starter's program makes the next one known.
    const auto [grandparent, parent_exe] = process_origin(parent);
    if (!grandparent.empty()) keys.push_back(std::string(PasteReaders::kLearnOnlyPrefix) + program_key(grandparent, parent_exe));
  }
  return keys;
}

// The reader of a send request. A watcher's command that is still being
// started holds the pipe out of sight for a few milliseconds, while the
// compositor may still hold the end it passes on: look again before taking
// the read for nobody's or the compositor's own (for an X11 application).
std::vector<std::string> reader_of(int fd, pid_t compositor) {
  auto keys = pipe_reader(fd, compositor);
  auto unseen = [&] { return keys.empty() || (keys.size() == 1 && keys[0] == PasteReaders::kCompositor); };
  for (int tries = 0; unseen() && tries < 10; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    keys = pipe_reader(fd, compositor);
  }
  return keys;
}

// The selection as this connection sees it. A part of the connection: it
// lives on its thread, which alone calls it, except for the counts.
class Selection final : public Client::Part {
 public:
  explicit Selection(Client& client) : client_(client) {}

  // ---- the connection's thread ----

  bool start() {
    if (!client_.data_control_manager() || !client_.seat()) return false;
    device_ = wl::data_control_get_device(client_.data_control_manager(), *client_.data_control(), client_.seat());
    listen(device_, kDevice, this);
    // The first selection event comes with the device.
    return wl_display_roundtrip(client_.display()) >= 0;
  }

  support::Result<uint64_t> write(std::shared_ptr<const ClipboardContents> contents) {
    if (client_.broken() || !device_) return support::fail("the Wayland connection is broken");
    // Nothing to put back is no reason to empty what is there.
    if (contents->empty()) return uint64_t{0};
    wl_proxy* source = wl::data_control_create_source(client_.data_control_manager(), *client_.data_control());
    listen(source, kSource, this);
    std::set<std::string> offered;
    for (const auto& f : contents->formats) {
      if (offered.insert(f.target).second) wl::data_control_source_offer(source, f.target.c_str());
    }
    wl::data_control_set_selection(device_, source);
    drop_source();
    source_ = source;
    contents_ = std::move(contents);
    current_write_ = ++last_write_;
    readers_.written(current_write_);
    if (wl_display_roundtrip(client_.display()) < 0) return support::fail("the Wayland connection is broken");
    if (source_ != source) return support::fail("the compositor did not give us the clipboard");
    return current_write_;
  }

  bool holds(uint64_t write) const { return write != 0 && source_ && write == current_write_; }

  struct Asked {
    std::optional<ClipboardContents> ours;  // the clipboard holds our own write
    std::vector<std::string> mimes;
    std::vector<int> fds;
    bool broken = false;
  };

  // Asks the owner for every format at once, each through a pipe of its
  // own, so a slow format costs no other its time.
  Asked ask() {
    Asked a;
    if (client_.broken() || !device_) {
      a.broken = true;
      return a;
    }
    if (source_) {
      a.ours = *contents_;
      return a;
    }
    if (!offer_) {
      a.ours = ClipboardContents{};
      return a;
    }
    for (const auto& mime : offer_mimes_) {
      if (is_meta(mime)) continue;
      int p[2];
      // Only our end waits for nothing: the owner's stays blocking, as the
      // simplest writers expect (write() until all is in).
      if (pipe2(p, O_CLOEXEC) != 0) continue;
      fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
      wl::data_control_offer_receive(offer_, mime.c_str(), p[1]);
      close(p[1]);  // libwayland sends its own copy
      a.mimes.push_back(mime);
      a.fds.push_back(p[0]);
    }
    wl_display_flush(client_.display());
    return a;
  }

  void on_data_offer(wl_proxy* offer) {
    pending_[offer];
    listen(offer, kOffer, this);
  }
  void on_offer_mime(wl_proxy* offer, const char* mime) {
    auto it = pending_.find(offer);
    if (it != pending_.end() && mime) it->second.emplace_back(mime);
  }
  void on_selection(wl_proxy* offer) {
    if (offer_ && offer_ != offer) wl::data_control_offer_destroy(offer_);
    offer_ = offer;
    offer_mimes_.clear();
    if (auto it = pending_.find(offer); it != pending_.end()) {
      offer_mimes_ = std::move(it->second);
      pending_.erase(it);
    }
  }
  void on_primary_selection(wl_proxy* offer) {
    // Only the clipboard matters here.
    if (!offer) return;
    pending_.erase(offer);
    wl::data_control_offer_destroy(offer);
  }
  void on_finished() {
    wl::data_control_device_destroy(device_);
    device_ = nullptr;
  }
  void on_send(wl_proxy* source, const char* mime, int fd) {
    const ClipboardFormat* f = source == source_ && contents_ && mime ? contents_->find(mime) : nullptr;
    if (!f) {
      close(fd);
      return;
    }
    // The request names no reader; the process holding the pipe's other end
    // does. Data-control never tells which application has the focus.
    if (!is_meta(mime)) readers_.asked(current_write_, reader_of(fd, client_.compositor_pid()), std::nullopt);
    // Served from the connection's own loop, sharing the data it holds.
    client_.send_data(fd, std::shared_ptr<const std::vector<unsigned char>>(contents_, &f->data));
  }
  void on_cancelled(wl_proxy* source) {
    if (source == source_) {
      source_ = nullptr;
      current_write_ = 0;
    }
    wl::data_control_source_destroy(source);
  }

  // ---- any thread ----
  PasteReaders& readers() { return readers_; }

 private:
  void drop_source() {
    if (!source_) return;
    wl::data_control_source_destroy(source_);
    source_ = nullptr;
  }

  Client& client_;
  wl_proxy* device_ = nullptr;
  wl_proxy* offer_ = nullptr;  // the selection as another application offers it
  std::vector<std::string> offer_mimes_;
  std::map<wl_proxy*, std::vector<std::string>> pending_;  // offers still being described
  wl_proxy* source_ = nullptr;                             // ours, while it is the selection
  std::shared_ptr<const ClipboardContents> contents_;
  uint64_t current_write_ = 0;
  uint64_t last_write_ = 0;
  PasteReaders readers_;
};

Selection* of(void* data) { return static_cast<Selection*>(data); }
void Listeners::data_offer(void* data, wl_proxy*, wl_proxy* offer) { of(data)->on_data_offer(offer); }
void Listeners::selection(void* data, wl_proxy*, wl_proxy* offer) { of(data)->on_selection(offer); }
void Listeners::finished(void* data, wl_proxy*) { of(data)->on_finished(); }
void Listeners::primary_selection(void* data, wl_proxy*, wl_proxy* offer) { of(data)->on_primary_selection(offer); }
void Listeners::offer_mime(void* data, wl_proxy* offer, const char* mime) { of(data)->on_offer_mime(offer, mime); }
void Listeners::send(void* data, wl_proxy* source, const char* mime, int32_t fd) { of(data)->on_send(source, mime, fd); }
void Listeners::cancelled(void* data, wl_proxy* source) { of(data)->on_cancelled(source); }

// The clipboard's calls, each run on the connection's thread. Holding the
// connection keeps its selection alive.
class DataControlClipboard final : public Clipboard {
 public:
  static support::Result<std::shared_ptr<DataControlClipboard>> create(std::shared_ptr<Client> client) {
    Selection* selection = client->run<Selection*>([&]() -> Selection* {
      auto s = std::make_unique<Selection>(*client);
      if (!s->start()) return nullptr;
      return client->adopt(std::move(s));
    });
    if (!selection) return support::fail("the compositor offers no clipboard control (data-control)");
    return std::shared_ptr<DataControlClipboard>(new DataControlClipboard(std::move(client), selection));
  }

  bool owns(const Client& client) const { return client_.get() == &client; }

  support::Result<ClipboardContents> read_all() override { return read_all_within(kReadBudget); }

  support::Result<ClipboardContents> read_all_within(std::chrono::milliseconds budget) override {
    Selection::Asked asked = ask();
    if (asked.broken) return support::fail("the Wayland connection is broken");
    if (asked.ours) return *asked.ours;
    if (asked.mimes.empty()) return ClipboardContents{};
    // Something on the clipboard that cannot be read in time is an error,
    // not an empty clipboard, which a restore would put back.
    auto reading = PipeSave::start(std::move(asked.mimes), std::move(asked.fds));
    reading->wait_complete(budget);
    return reading->finish(std::chrono::milliseconds(0));
  }

  std::shared_ptr<ClipboardSave> save(std::chrono::milliseconds budget) override {
    Selection::Asked asked = ask();
    if (asked.broken) return std::make_shared<FixedClipboardSave>(support::fail("the Wayland connection is broken"));
    if (asked.ours) return std::make_shared<FixedClipboardSave>(std::move(*asked.ours));
    if (asked.mimes.empty()) return std::make_shared<FixedClipboardSave>(ClipboardContents{});
    // The owner was asked before the paste takes the clipboard from it, so
    // it still answers after that; what comes within the budget is in at
    // once, the rest until the restore.
    auto save = PipeSave::start(std::move(asked.mimes), std::move(asked.fds));
    save->wait_complete(budget);
    return save;
  }

  support::Result<uint64_t> write_text(const std::string& text) override {
    ClipboardContents c;
    std::vector<unsigned char> bytes(text.begin(), text.end());
    for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING", "text/plain"}) {
      c.formats.push_back({mime, mime, 8, bytes});
    }
    return write_all(c);
  }

  support::Result<uint64_t> write_all(const ClipboardContents& contents) override {
    auto shared = std::make_shared<const ClipboardContents>(contents);
    Selection* s = selection_;
    return client_->run<support::Result<uint64_t>>([s, shared] { return s->write(shared); });
  }

  bool holds(uint64_t write) override {
    Selection* s = selection_;
    return client_->run<bool>([s, write] { return s->holds(write); });
  }

  uint64_t data_requests(uint64_t write) override { return selection_->readers().arm(write); }

  uint64_t wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) override {
    return selection_->readers().wait(write, seen, timeout);
  }

 private:
  DataControlClipboard(std::shared_ptr<Client> client, Selection* selection)
      : client_(std::move(client)), selection_(selection) {}

  Selection::Asked ask() {
    Selection* s = selection_;
    return client_->run<Selection::Asked>([s] { return s->ask(); });
  }

  std::shared_ptr<Client> client_;
  Selection* selection_;  // the connection's, alive as long as it is
};

std::mutex clipboard_lock;
// The clipboard of the current connection; replaced with the connection.
std::shared_ptr<DataControlClipboard> clipboard_for_current;

}  // namespace

support::Result<std::shared_ptr<Clipboard>> system_clipboard() {
  auto client = Client::get();
  if (!client) return std::unexpected(client.error());
  std::lock_guard lk(clipboard_lock);
  if (clipboard_for_current && clipboard_for_current->owns(**client)) return clipboard_for_current;
  auto c = DataControlClipboard::create(*client);
  if (!c) return std::unexpected(c.error());
  clipboard_for_current = *c;
  return clipboard_for_current;
}

}  // namespace platform::wayland
