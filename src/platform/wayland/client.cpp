#include "platform/wayland/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/session.hpp"
#include "support/log.hpp"

namespace platform::wl {
namespace {

// Larger keymaps than this are not a keyboard's.
constexpr uint32_t kMaxKeymap = 1024 * 1024;
// A reader that takes nothing of our data for this long has given up.
constexpr auto kTransferIdle = std::chrono::seconds(5);

Client* self_of(void* data) { return static_cast<Client*>(data); }

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  self_of(data)->on_global(registry, name, interface, version);
}
void registry_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {registry_global, registry_global_remove};

void seat_capabilities(void* data, wl_seat*, uint32_t caps) { self_of(data)->on_capabilities(caps); }
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {seat_capabilities, seat_name};

void kb_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  self_of(data)->on_keymap(format, fd, size);
}
void kb_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void kb_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void kb_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void kb_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void kb_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard = {kb_keymap, kb_enter, kb_leave, kb_key, kb_modifiers, kb_repeat};

// ---- foreign toplevels ----

void tl_title(void*, wl_proxy*, const char*) {}
void tl_app_id(void* data, wl_proxy* handle, const char* app_id) {
  self_of(data)->toplevels[handle].pending_app_id = app_id ? app_id : "";
}
void tl_output_enter(void*, wl_proxy*, wl_proxy*) {}
void tl_output_leave(void*, wl_proxy*, wl_proxy*) {}
void tl_state(void* data, wl_proxy* handle, wl_array* state) {
  bool activated = false;
  const auto* items = static_cast<const uint32_t*>(state->data);
  for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i) activated = activated || items[i] == kToplevelStateActivated;
  self_of(data)->toplevels[handle].pending_activated = activated;
}
void tl_done(void* data, wl_proxy* handle) {
  auto& t = self_of(data)->toplevels[handle];
  if (!t.pending_app_id.empty()) t.app_id = std::move(t.pending_app_id);
  t.pending_app_id.clear();
  if (t.pending_activated) t.activated = *t.pending_activated;
  t.pending_activated.reset();
}
void tl_closed(void* data, wl_proxy* handle) {
  self_of(data)->toplevels.erase(handle);
  foreign_toplevel_handle_destroy(handle);
}
void tl_parent(void*, wl_proxy*, wl_proxy*) {}
const ForeignToplevelHandleListener kToplevel = {tl_title, tl_app_id, tl_output_enter, tl_output_leave,
                                                 tl_state, tl_done,   tl_closed,       tl_parent};

void tm_toplevel(void* data, wl_proxy*, wl_proxy* handle) { self_of(data)->on_toplevel(handle); }
void tm_finished(void* data, wl_proxy*) { self_of(data)->toplevel_manager_finished = true; }
const ForeignToplevelManagerListener kToplevelManager = {tm_toplevel, tm_finished};

std::mutex current_lock;
std::shared_ptr<Client> current;

}  // namespace

std::optional<KeyPlace> find_key(xkb_keymap* keymap, xkb_keysym_t keysym) {
  if (!keymap) return std::nullopt;
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
  for (xkb_level_index_t level = 0; level < 2; ++level) {
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap); ++layout) {
      for (xkb_keycode_t code = min; code <= max; ++code) {
        if (layout >= xkb_keymap_num_layouts_for_key(keymap, code)) continue;
        if (level >= xkb_keymap_num_levels_for_key(keymap, code, layout)) continue;
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
        for (int i = 0; i < n; ++i) {
          if (syms[i] == keysym) return KeyPlace{code, layout, level};
        }
      }
    }
  }
  return std::nullopt;
}

support::Result<std::shared_ptr<Client>> Client::get() {
  std::lock_guard lk(current_lock);
  if (current && !current->broken()) return current;
  if (!session().wayland()) return support::fail("not a Wayland session");
  std::shared_ptr<Client> c(new Client, &Client::release);
  support::Error error("");
  if (!c->start(&error)) return std::unexpected(error);
  current = c;
  return c;
}

void Client::release(Client* c) {
  if (c->thread_.joinable() && c->thread_.get_id() == std::this_thread::get_id()) {
    // Let go from inside a job or an event: the loop is still in the
    // middle of using the object, so it ends it once it has stopped.
    c->finish_on_thread_ = true;
    c->stop_.store(true);
    return;
  }
  delete c;
}

Client::~Client() {
  if (thread_.joinable()) {
    stop_.store(true);
    const char c = 1;
    [[maybe_unused]] auto n = write(wake_[1], &c, 1);
    thread_.join();
  }
  // Nothing runs on the connection any more: what its thread could reach
  // goes, then the connection.
  for (auto& t : transfers_) close(t.fd);
  transfers_.clear();
  parts_.clear();
  if (display_) wl_display_disconnect(display_);  // the compositor drops every object with it
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool Client::start(support::Error* error) {
  const std::string& name = session().wayland_display;
  display_ = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (!display_) {
    *error = support::Error("cannot connect to the Wayland display " + name);
    return false;
  }
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (getsockopt(wl_display_get_fd(display_), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0) {
    compositor_pid_ = peer.pid;
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = support::Error("cannot create the Wayland thread's wake pipe");
    return false;
  }
  xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistry, this);
  // Globals; then the seat's capabilities; then its keyboard's keymap and
  // the toplevels as they are now.
  for (int i = 0; i < 3; ++i) {
    if (wl_display_roundtrip(display_) < 0) {
      *error = support::Error("the Wayland display closed the connection");
      return false;
    }
  }
  // The keyboard exists from the start: a device made for the first paste
  // lost that paste's first key.
  if (keyboard_manager_ && seat_ && !prepare_keyboard()) {
    support::log("wayland", "the virtual keyboard could not be set up");
  }
  wl_display_flush(display_);
  thread_ = std::thread([this] { loop(); });
  pthread_setname_np(thread_.native_handle(), "wayland");
  return true;
}

void Client::on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto bind = [&](const wl_interface* iface, uint32_t max) {
    return static_cast<wl_proxy*>(wl_registry_bind(registry, name, iface, std::min(version, max)));
  };
  const std::string_view i = interface;
  if (i == wl_seat_interface.name && !seat_) {
    seat_ = reinterpret_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(seat_, &kSeat, this);
  } else if (i == zwp_virtual_keyboard_manager_v1_interface.name && !keyboard_manager_) {
    keyboard_manager_ = bind(&zwp_virtual_keyboard_manager_v1_interface, 1);
  } else if (i == ext_data_control_manager_v1_interface.name) {
    // The standard protocol wins over the wlr one when both are offered.
    if (data_control_) wl_proxy_destroy(data_control_);
    data_control_ = bind(&ext_data_control_manager_v1_interface, 1);
    data_control_family_ = &ext_data_control();
  } else if (i == zwlr_data_control_manager_v1_interface.name && !data_control_) {
    data_control_ = bind(&zwlr_data_control_manager_v1_interface, 2);
    data_control_family_ = &wlr_data_control();
  } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name && !toplevel_manager_) {
    toplevel_manager_ = bind(&zwlr_foreign_toplevel_manager_v1_interface, 3);
    wl_proxy_add_listener(toplevel_manager_, reinterpret_cast<void (**)(void)>(const_cast<ForeignToplevelManagerListener*>(&kToplevelManager)), this);
  }
}

void Client::on_capabilities(uint32_t caps) {
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !seat_keyboard_) {
    seat_keyboard_ = wl_seat_get_keyboard(seat_);
    wl_keyboard_add_listener(seat_keyboard_, &kKeyboard, this);
  } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && seat_keyboard_) {
    if (wl_keyboard_get_version(seat_keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(seat_keyboard_);
    } else {
      wl_keyboard_destroy(seat_keyboard_);
    }
    seat_keyboard_ = nullptr;
  }
}

void Client::on_keymap(uint32_t format, int fd, uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kMaxKeymap && xkb_) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      std::string text(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
      munmap(map, size);
      // Our own device, once it types, is announced as the seat's keyboard
      // too, in the compositor's own wording of our map: no news about the
      // user's layout. Both are compared as xkbcommon writes them.
      if (text != device_keymap_) {
        std::string normal = normalized_keymap(text);
        if (!normal.empty() && normal != device_keymap_) seat_keymap_ = std::move(normal);
      }
    }
  }
  close(fd);
}

std::string Client::normalized_keymap(const std::string& text) const {
  xkb_keymap* map =
      xkb_keymap_new_from_string(xkb_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!map) return "";
  char* s = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string out = s ? s : "";
  free(s);
  xkb_keymap_unref(map);
  return out;
}

void Client::on_toplevel(wl_proxy* handle) {
  toplevels[handle];
  wl_proxy_add_listener(handle, reinterpret_cast<void (**)(void)>(const_cast<ForeignToplevelHandleListener*>(&kToplevel)), this);
}

std::optional<std::string> Client::active_app_id() const {
  if (!toplevel_manager_ || toplevel_manager_finished) return std::nullopt;
  for (const auto& [handle, t] : toplevels) {
    if (t.activated) return t.app_id;
  }
  return std::string();
}

uint32_t Client::now_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

bool Client::upload_keymap(const std::string& text) {
  const int fd = memfd_create("quillora-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const size_t size = text.size() + 1;
  const bool written = write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
  if (written) virtual_keyboard_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  close(fd);  // libwayland sent its own copy
  return written;
}

// The device gets the seat's keymap (the user's layout); without a keyboard
// on the seat, the one xkbcommon builds from the environment's defaults.
bool Client::prepare_keyboard() {
  xkb_keymap* map = nullptr;
  if (!seat_keymap_.empty()) {
    map = xkb_keymap_new_from_string(xkb_, seat_keymap_.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                     XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (!map) map = xkb_keymap_new_from_names(xkb_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!map) return false;
  if (!give_keyboard(map)) return false;
  if (seat_keymap_.empty()) seat_keymap_ = device_keymap_;
  followed_keymap_ = seat_keymap_;
  return true;
}

// Uploads `map` (taken over) as the device's keymap.
bool Client::give_keyboard(xkb_keymap* map) {
  char* s = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
  const std::string text = s ? s : "";
  free(s);
  if (!keyboard_) keyboard_ = virtual_keyboard_create(keyboard_manager_, seat_);
  if (text.empty() || !upload_keymap(text)) {
    xkb_keymap_unref(map);
    return false;
  }
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = map;
  device_keymap_ = text;
  return true;
}

namespace {

// What a paste presses: one key, with Control and Shift through the
// modifier state.
struct Chord {
  xkb_keysym_t key;
  bool control;
  bool shift;
};

Chord chord_of(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ControlV: return {XKB_KEY_v, true, false};
    case PasteKeys::ControlShiftV: return {XKB_KEY_v, true, true};
    case PasteKeys::ShiftInsert: return {XKB_KEY_Insert, false, true};
  }
  return {XKB_KEY_v, true, false};
}

// The key's place and the modifier mask for `chord` in `map`; none when the
// map lacks the key or a modifier.
std::optional<std::pair<KeyPlace, uint32_t>> place_chord(xkb_keymap* map, const Chord& chord) {
  const auto key = find_key(map, chord.key);
  if (!key) return std::nullopt;
  uint32_t mods = 0;
  const bool shift = chord.shift || key->level == 1;
  for (const auto& [wanted, name] : {std::pair{chord.control, XKB_MOD_NAME_CTRL}, {shift, XKB_MOD_NAME_SHIFT}}) {
    if (!wanted) continue;
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(map, name);
    if (index == XKB_MOD_INVALID) return std::nullopt;
    mods |= 1u << index;
  }
  return std::pair{*key, mods};
}

}  // namespace

support::Result<void> Client::paste_keys(PasteKeys keys) {
  if (!keyboard_manager_) return support::fail("the compositor offers no virtual keyboard");
  if (!seat_) return support::fail("the compositor offers no seat");
  // The user changed layouts since: the device follows.
  if (!keyboard_ || seat_keymap_ != followed_keymap_) {
    if (keyboard_) support::log("wayland", "the keyboard layout changed: the virtual keyboard follows");
    if (!prepare_keyboard()) return support::fail("cannot give the virtual keyboard a keymap");
  }
  const Chord chord = chord_of(keys);
  auto placed = place_chord(keymap_, chord);
  if (!placed) {
    // The seat's map lacks a key we send (a tool that typed with a map of
    // a few keys, an on-screen keyboard): the device types with a US map
    // of its own until the seat's map changes again.
    support::log("wayland", "the keyboard map has no key for " + std::string(paste_keys_name(keys)) +
                                ": the virtual keyboard uses a US map of its own");
    const xkb_rule_names us{"evdev", "pc105", "us", "", ""};
    xkb_keymap* map = xkb_keymap_new_from_names(xkb_, &us, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!map || !give_keyboard(map)) return support::fail("cannot give the virtual keyboard a keymap");
    placed = place_chord(keymap_, chord);
    if (!placed) return support::fail("the keyboard map has no key for " + std::string(paste_keys_name(keys)));
  }
  const auto& [place, mods] = *placed;
  // Control through the modifier state, not as a key: GTK took no Ctrl+V
  // from a device that pressed Control as a key of its own.
  const uint32_t key = place.code - 8;
  virtual_keyboard_modifiers(keyboard_, mods, 0, 0, place.layout);
  virtual_keyboard_key(keyboard_, now_ms(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
  virtual_keyboard_key(keyboard_, now_ms(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
  virtual_keyboard_modifiers(keyboard_, 0, 0, 0, place.layout);
  if (wl_display_roundtrip(display_) < 0) {
    broken_.store(true);
    return support::fail("the Wayland display closed the connection");
  }
  return {};
}

void Client::post(std::function<void()> job) {
  {
    std::lock_guard lk(jobs_lock_);
    jobs_.push_back(std::move(job));
  }
  const char c = 1;
  [[maybe_unused]] auto n = write(wake_[1], &c, 1);
}

void Client::run_jobs() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lk(jobs_lock_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

void Client::send_data(int fd, std::shared_ptr<const std::vector<unsigned char>> data) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  transfers_.push_back({fd, std::move(data), 0, std::chrono::steady_clock::now() + kTransferIdle});
}

int Client::transfer_timeout_ms() {
  if (transfers_.empty()) return -1;
  auto next = transfers_.front().deadline;
  for (const auto& t : transfers_) next = std::min(next, t.deadline);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::max<long long>(ms, 0));
}

// `fds` holds one entry per transfer, in order.
void Client::serve_transfers(const pollfd* fds, size_t n) {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n && i < transfers_.size(); ++i) {
    Transfer& t = transfers_[i];
    bool done = false;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      done = true;  // the reader went away
    } else if (fds[i].revents & POLLOUT) {
      while (t.offset < t.data->size()) {
        const ssize_t w = write(t.fd, t.data->data() + t.offset, t.data->size() - t.offset);
        if (w > 0) {
          t.offset += static_cast<size_t>(w);
          t.deadline = now + kTransferIdle;
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          if (w < 0 && errno == EPIPE) {
            // The signal is blocked on this thread: take it, so nothing
            // stays pending.
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{};
            sigtimedwait(&pipe_only, nullptr, &zero);
          }
          done = w < 0 && errno != EAGAIN;
          break;
        }
      }
      done = done || t.offset == t.data->size();
    }
    if (!done && t.deadline <= now) done = true;  // a reader that stopped taking
    if (done) {
      close(t.fd);
      t.fd = -1;
    }
  }
  std::erase_if(transfers_, [](const Transfer& t) { return t.fd < 0; });
}

void Client::loop() {
  // A reader that closes its end early must not end the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  const int fd = wl_display_get_fd(display_);
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    const bool read_display = !broken();
    if (read_display) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      wl_display_flush(display_);
    }
    // Jobs still get their answers (errors) on a broken connection, and
    // transfers already started go on.
    fds.assign({{wake_[0], POLLIN, 0}, {read_display ? fd : -1, POLLIN, 0}});
    for (const auto& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
    const int ready = poll(fds.data(), fds.size(), transfer_timeout_ms());
    if (read_display) {
      if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (wl_display_read_events(display_) < 0) broken_.store(true);
      } else {
        wl_display_cancel_read(display_);
      }
      if (!broken() && wl_display_dispatch_pending(display_) < 0) broken_.store(true);
    }
    if (ready >= 0) serve_transfers(fds.data() + 2, fds.size() - 2);
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    run_jobs();
  }
  if (finish_on_thread_) {
    thread_.detach();
    delete this;
  }
}

}  // namespace platform::wl
