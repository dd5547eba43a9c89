#pragma once
// The other application of the dictation tests (tests/support/peers/
// dictation_gtk_peer): a GTK window with a focused text field that reports
// what it receives, and optionally the owner of the clipboard with a text
// and a PNG picture. Plus what another client reads from the clipboard.
//
//   testsupport::GtkPeer peer({.copy_text = "user's text", .copy_png = png}, env, dir / "peer.log");
//   ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
//   EXPECT_TRUE(peer.wait_for_entry("hello"));
//   EXPECT_EQ(testsupport::read_clipboard(env, "image/png"), png_bytes);
#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/spawned_process.hpp"

namespace testsupport {

struct GtkPeerOptions {
  bool entry = true;                  // a window with a focused text field
  bool read_only = false;             // which takes no paste (a viewer)
  std::string copy_text;              // empty: no text on the clipboard
  std::filesystem::path copy_png;     // empty: no picture on the clipboard
  std::string app_id;                 // empty: the program's own name
};

class GtkPeer {
 public:
  GtkPeer() = default;
  GtkPeer(const GtkPeerOptions& options, const ExtraEnv& env, const std::filesystem::path& log);

  // The window has the focus (or, without one, the clipboard was taken).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // The text field came to hold exactly `text`.
  bool wait_for_entry(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // The text field changed at all.
  bool entry_changed() const;
  std::string log_text() const { return process_.log_text(); }
  void kill_now() { process_.kill_now(); }
  SpawnedProcess& process() { return process_; }

 private:
  SpawnedProcess process_;
};

// What another client (xclip) reads from the clipboard as `target`
// ("UTF8_STRING", "image/png", "TARGETS").
std::string read_clipboard(const ExtraEnv& env, const std::string& target);

// A small PNG picture at `path` (ImageMagick); its bytes, empty on failure.
std::string make_png(const std::filesystem::path& path, const std::string& colour = "orange");

// The variables of `changes` that are set (removals dropped), for the
// helpers that take extra variables only.
ExtraEnv extra_env(const EnvChanges& changes);

}  // namespace testsupport
