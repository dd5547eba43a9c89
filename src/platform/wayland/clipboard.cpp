// The clipboard through the data-control protocol (wlr or ext, whichever the
// compositor offers): it reaches the selection without a focused window. It
// lives on the Wayland connection's thread; the data itself flows through
// pipes, read and written off that thread so a slow application never holds
// up another's events.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/wayland/client.hpp"
#include "platform/wayland/seams.hpp"
#include "support/os_thread.hpp"

namespace platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
using wl::Client;

constexpr auto kReadBudget = std::chrono::milliseconds(4000);  // all formats together
constexpr size_t kMaxFormatBytes = 64u * 1024 * 1024;          // larger data is not kept
// A reader that takes nothing of our data for this long has given up.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// A save stops waiting for a busy owner after this long, even if nobody
// ends it.
constexpr auto kSaveLimit = std::chrono::seconds(60);

// Formats that describe the selection rather than hold its content (X11
// clients through XWayland may list them).
bool is_meta(const std::string& mime) {
  return mime == "TARGETS" || mime == "TIMESTAMP" || mime == "MULTIPLE" || mime == "SAVE_TARGETS" ||
         mime == "DELETE" || mime == "INSERT_SELECTION" || mime == "INSERT_PROPERTY";
}

// Writes `data` to `fd` and closes it; gives up when the reader stops.
void write_out(int fd, std::shared_ptr<const std::vector<unsigned char>> data) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  while (off < data->size()) {
    const ssize_t n = write(fd, data->data() + off, data->size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kTransferIdle).count())) <= 0) break;
    if (p.revents & (POLLERR | POLLHUP)) break;
  }
  close(fd);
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

class DataControlClipboard;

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

class DataControlClipboard final : public Clipboard {
 public:
  static support::Result<std::shared_ptr<DataControlClipboard>> create(std::shared_ptr<Client> client) {
    auto c = std::shared_ptr<DataControlClipboard>(new DataControlClipboard(client));
    const bool ok = client->run<bool>([&] {
      if (!client->data_control_manager() || !client->seat()) return false;
      c->device_ = wl::data_control_get_device(client->data_control_manager(), *client->data_control(), client->seat());
      listen(c->device_, kDevice, c.get());
      // The first selection event comes with the device.
      return wl_display_roundtrip(client->display()) >= 0;
    });
    if (!ok) return support::fail("the compositor offers no clipboard control (data-control)");
    return c;
  }

  // The object lives as long as the process (the connection's listeners
  // point at it), so nothing is torn down here.
  ~DataControlClipboard() override = default;

  support::Result<ClipboardContents> read_all() override { return read_all_within(kReadBudget); }

  support::Result<ClipboardContents> read_all_within(std::chrono::milliseconds budget) override {
    Asked asked = ask();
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
    Asked asked = ask();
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
    return client_->run<support::Result<uint64_t>>([this, shared]() -> support::Result<uint64_t> {
      if (client_->broken() || !device_) return support::fail("the Wayland connection is broken");
      // Nothing to put back is no reason to empty what is there.
      if (shared->empty()) return uint64_t{0};
      wl_proxy* source = wl::data_control_create_source(client_->data_control_manager(), *client_->data_control());
      listen(source, kSource, this);
      std::set<std::string> offered;
      for (const auto& f : shared->formats) {
        if (offered.insert(f.target).second) wl::data_control_source_offer(source, f.target.c_str());
      }
      wl::data_control_set_selection(device_, source);
      drop_source();
      source_ = source;
      contents_ = shared;
      current_write_ = ++last_write_;
      if (wl_display_roundtrip(client_->display()) < 0) return support::fail("the Wayland connection is broken");
      if (source_ != source) return support::fail("the compositor did not give us the clipboard");
      return current_write_;
    });
  }

  bool holds(uint64_t write) override {
    return client_->run<bool>([this, write] { return write != 0 && source_ && write == current_write_; });
  }

  uint64_t data_requests(uint64_t write) override {
    std::lock_guard lk(count_lock_);
    auto it = requests_.find(write);
    return it == requests_.end() ? 0 : it->second;
  }

  uint64_t wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(count_lock_);
    count_changed_.wait_for(lk, timeout, [&] { return requests_[write] > seen; });
    return requests_[write];
  }

  // ---- events (the connection's thread) ----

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
    if (!is_meta(mime)) {
      {
        std::lock_guard lk(count_lock_);
        ++requests_[current_write_];
      }
      count_changed_.notify_all();
    }
    auto data = std::make_shared<const std::vector<unsigned char>>(f->data);
    std::thread(write_out, fd, std::move(data)).detach();
  }
  void on_cancelled(wl_proxy* source) {
    if (source == source_) {
      source_ = nullptr;
      current_write_ = 0;
    }
    wl::data_control_source_destroy(source);
  }

 private:
  explicit DataControlClipboard(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  struct Asked {
    std::optional<ClipboardContents> ours;  // the clipboard holds our own write
    std::vector<std::string> mimes;
    std::vector<int> fds;
    bool broken = false;
  };

  // Asks the owner for every format at once, each through a pipe of its
  // own, so a slow format costs no other its time.
  Asked ask() {
    return client_->run<Asked>([this] {
      Asked a;
      if (client_->broken() || !device_) {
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
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) continue;
        wl::data_control_offer_receive(offer_, mime.c_str(), p[1]);
        close(p[1]);  // libwayland sends its own copy
        a.mimes.push_back(mime);
        a.fds.push_back(p[0]);
      }
      wl_display_flush(client_->display());
      return a;
    });
  }

  void drop_source() {
    if (!source_) return;
    wl::data_control_source_destroy(source_);
    source_ = nullptr;
  }

  std::shared_ptr<Client> client_;
  // The connection's thread only:
  wl_proxy* device_ = nullptr;
  wl_proxy* offer_ = nullptr;  // the selection as another application offers it
  std::vector<std::string> offer_mimes_;
  std::map<wl_proxy*, std::vector<std::string>> pending_;  // offers still being described
  wl_proxy* source_ = nullptr;                             // ours, while it is the selection
  std::shared_ptr<const ClipboardContents> contents_;
  uint64_t current_write_ = 0;
  uint64_t last_write_ = 0;
  // Any thread:
  std::mutex count_lock_;
  std::condition_variable count_changed_;
  std::map<uint64_t, uint64_t> requests_;
};

DataControlClipboard* of(void* data) { return static_cast<DataControlClipboard*>(data); }
void Listeners::data_offer(void* data, wl_proxy*, wl_proxy* offer) { of(data)->on_data_offer(offer); }
void Listeners::selection(void* data, wl_proxy*, wl_proxy* offer) { of(data)->on_selection(offer); }
void Listeners::finished(void* data, wl_proxy*) { of(data)->on_finished(); }
void Listeners::primary_selection(void* data, wl_proxy*, wl_proxy* offer) { of(data)->on_primary_selection(offer); }
void Listeners::offer_mime(void* data, wl_proxy* offer, const char* mime) { of(data)->on_offer_mime(offer, mime); }
void Listeners::send(void* data, wl_proxy* source, const char* mime, int32_t fd) { of(data)->on_send(source, mime, fd); }
void Listeners::cancelled(void* data, wl_proxy* source) { of(data)->on_cancelled(source); }

std::mutex clipboard_lock;
// One per connection; kept for the process (the connection's listeners
// point at it).
std::shared_ptr<DataControlClipboard> clipboard_for_current;
std::shared_ptr<Client> clipboard_client;

}  // namespace

support::Result<std::shared_ptr<Clipboard>> system_clipboard() {
  auto client = Client::get();
  if (!client) return std::unexpected(client.error());
  std::lock_guard lk(clipboard_lock);
  if (clipboard_for_current && clipboard_client == *client) return clipboard_for_current;
  auto c = DataControlClipboard::create(*client);
  if (!c) return std::unexpected(c.error());
  clipboard_for_current = *c;
  clipboard_client = *client;
  return clipboard_for_current;
}

}  // namespace platform::wayland
