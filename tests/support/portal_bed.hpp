#pragma once
// A desktop portal of the test's own: a private session bus, the real
// xdg-desktop-portal frontend on it, and a GlobalShortcuts backend played by
// this process (announced to the frontend through a .portal file in a folder
// of its own, XDG_DESKTOP_PORTAL_DIR, and a desktop name that matches it),
// which also plays RemoteDesktop; the permission store keeps its consents.
// The application then speaks the real portal protocol, and the test decides
// when a shortcut is pressed and released. The remote-control keys can also
// go on to a real compositor (forward_keysyms), as a desktop's own backend
// hands them to its compositor.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class PortalBed {
 public:
  // `start_portal` false: the bus and the backend only, the frontend (the
  // portal's name) comes with start_frontend().
  explicit PortalBed(bool start_portal = true);
  ~PortalBed();
  PortalBed(const PortalBed&) = delete;
  PortalBed& operator=(const PortalBed&) = delete;

  // Empty when the bed runs; otherwise why not (a missing tool says so).
  const std::string& error() const { return error_; }
  bool missing_tools() const { return missing_tools_; }
  // The private bus, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return address_; }

  // What the frontend handed the backend.
  struct Shortcut {
    std::string id;
    std::string trigger;  // preferred_trigger
  };
  std::vector<std::string> sessions();           // session handles created
  std::vector<std::string> create_option_keys();  // option names CreateSession carried
  std::vector<Shortcut> bound();                   // from BindShortcuts (or CreateSession)
  int bind_calls();
  // Register the shortcuts CreateSession carries, as some desktops do.
  void take_shortcuts_from_create_session(bool yes);

  // The desktop's key events for a shortcut of a session.
  void activate(const std::string& session, const std::string& id);
  void deactivate(const std::string& session, const std::string& id);

  // Remote control (org.freedesktop.impl.portal.RemoteDesktop): the user's
  // answer to the consent prompt, how often it was shown (a session whose
  // kept consent came back is not asked), per session whether the kept
  // consent came back, and the keys the application sent.
  void refuse_remote_control(bool yes);
  int remote_control_prompts();
  std::vector<bool> remote_control_restored();
  std::vector<std::string> remote_control_sessions();
  struct KeysymEvent {
    int32_t keysym;
    bool down;
    bool operator==(const KeysymEvent&) const = default;
  };
  std::vector<KeysymEvent> keysyms();
  // The desktop withdraws the consent: every open remote-control session
  // is closed from its side.
  void revoke_remote_control();
  // Each key the application sends from now on also goes to `sink` (e.g. a
  // MutterSession's keysym()), before the application's call returns; a
  // false from it fails that call. Keys are recorded all the same.
  using KeysymSink = std::function<bool(int32_t keysym, bool down)>;
  void forward_keysyms(KeysymSink sink);

  // Ends the frontend (the portal goes away); starts it (again), true once
  // it serves GlobalShortcuts.
  void stop_frontend();
  bool start_frontend();
  std::string log() const;

  struct Backend;

 private:
  TempDir dir_;
  std::string error_;
  bool missing_tools_ = false;
  std::string address_;
  ChildProcess bus_;
  ChildProcess store_;
  ChildProcess frontend_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace testsupport
