// quillora-hotkey press|release|toggle: what a compositor's key binding runs
// to hand the hotkey to the running Quillora. It links only the C library and
// exits as soon as the running copy has the command, so the recording starts
// with the key, not a program start later.
#include <stdio.h>
#include <string.h>

#include "platform/hotkey_wire.hpp"

int main(int argc, char** argv) {
  // The compositor starts this at the key: the stamp orders press and release.
  const int64_t started = platform::hotkey_stamp_now();
  const auto command = argc == 2 ? platform::parse_hotkey_command(argv[1]) : std::nullopt;
  if (!command) {
    fprintf(stderr,
            "usage: quillora-hotkey press|release|toggle\n"
            "  press, release  the dictation key went down or came up (a binding for each)\n"
            "  toggle          start or end hands-free dictation (a press-only shortcut)\n");
    return 2;
  }
  int error = 0;
  const char* problem = nullptr;
  const auto sent = platform::hotkey_wire::send(QUILLORA_APP_ID, {*command, started}, 5000, &error);
  switch (sent) {
    case platform::hotkey_wire::SendResult::Taken: return 0;
    case platform::hotkey_wire::SendResult::NoRuntimeDir:
      problem = "XDG_RUNTIME_DIR is not set to a usable folder, so Quillora cannot be reached";
      break;
    case platform::hotkey_wire::SendResult::NotRunning: problem = "Quillora is not running"; break;
    case platform::hotkey_wire::SendResult::Refused: problem = "the running Quillora refused the command"; break;
    case platform::hotkey_wire::SendResult::NoAnswer: problem = "the running Quillora did not answer"; break;
  }
  if (error && sent == platform::hotkey_wire::SendResult::NoAnswer) {
    fprintf(stderr, "quillora-hotkey: %s: %s\n", problem, strerror(error));
  } else {
    fprintf(stderr, "quillora-hotkey: %s\n", problem);
  }
  return 1;
}
