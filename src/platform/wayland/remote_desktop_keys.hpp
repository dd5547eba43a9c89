#pragma once
// Paste keys through the desktop's remote-control portal
// (org.freedesktop.portal.RemoteDesktop): a keyboard device, then keysyms,
// so the layout never matters. The desktop asks the user once; where the
// portal can keep the answer, its restore token is kept in a file of ours
// and handed back next time, so the question is not asked again.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/paste_keys.hpp"
#include "platform/permissions.hpp"
#include "support/error.hpp"

namespace platform::wayland {

class RemoteDesktopKeys {
 public:
  struct Options {
    std::string bus_address;             // "" = the session bus
    std::filesystem::path token_file;    // "" = nothing kept
  };
  explicit RemoteDesktopKeys(Options options);
  ~RemoteDesktopKeys();
  RemoteDesktopKeys(const RemoteDesktopKeys&) = delete;
  RemoteDesktopKeys& operator=(const RemoteDesktopKeys&) = delete;

  // Opens the session: the user's consent (or the kept one). A refusal is
  // remembered; `ask_again` forgets it (the user asked for the prompt).
  support::Result<void> connect(bool ask_again = false);
  // The paste keys as keysyms (Control+V: Control_L down, v down, v up,
  // Control_L up); connects first when there is no session, unless the
  // user refused.
  support::Result<void> post_paste(PasteKeys keys = PasteKeys::ControlV);
  bool connected();
  // What the user answered so far (never waits: the prompt may be open).
  RemoteConsent consent() const;
  // A consent from an earlier run is kept (it comes back without asking).
  bool has_kept_consent();
  // The portal process changed: the next paste opens a new session (any
  // thread; never waits).
  void portal_changed();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process's one, its token in the data folder.
RemoteDesktopKeys& remote_desktop_keys();

}  // namespace platform::wayland
