#pragma once
// Pasting the dictation's text into the application with the keyboard focus:
// the text goes on the clipboard, the paste shortcut is posted, and 400 ms
// later whatever the clipboard held before (every format) is put back, as
// long as the clipboard still holds our text. What a slow owner could not
// deliver in time is never replaced by nothing: the restore waits a while
// for it, and if none of it came, the clipboard keeps our text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"
#include "support/error.hpp"

namespace dictation {

inline constexpr std::string_view kPasteFailedText = "Couldn't paste into the app. The text is on the clipboard.";

struct PasteFailure {
  support::Error error;
  bool text_on_clipboard = false;  // the text stays there for the user to paste
};
using PasteResult = std::expected<void, PasteFailure>;

// The clipboard contents saved for the pending restore, with the write of
// the paste that replaced them. Held only for a take or a store, never
// across a clipboard call.
struct SavedClipboard {
  struct Value {
    std::shared_ptr<platform::ClipboardSave> save;  // what the clipboard held, maybe still arriving
    uint64_t write = 0;                             // our text's write, which the restore replaces
  };
  std::mutex lock;
  std::condition_variable restored;
  std::optional<Value> value;  // none: no restore pending
  bool restoring = false;      // a restore is putting its value back now
};
// Never destroyed: a restore thread may still be using it while the process
// exits.
inline SavedClipboard& SAVED_CLIPBOARD = *new SavedClipboard;
// Counts pastes; a restore acts only if no paste came after its own.
inline std::atomic<uint64_t> CLIPBOARD_GENERATION{0};

struct PasteDeps {
  std::function<support::Result<std::shared_ptr<platform::Clipboard>>()> clipboard;
  std::function<support::Result<void>()> post_paste_keys;
  std::chrono::milliseconds settle{25};          // clipboard taken -> keys posted
  std::chrono::milliseconds restore_after{400};  // paste -> restore
  // How long the focused application has to ask for the text after the
  // keys; without a request the paste did not happen.
  std::chrono::milliseconds confirm_timeout{750};
  // The most the save of the clipboard's formats may delay the paste; what
  // has not arrived by then may still come in until the restore.
  std::chrono::milliseconds save_budget{300};
  // How long the restore waits for a slow owner of which nothing has
  // arrived yet (a busy application that has not even listed its formats).
  std::chrono::milliseconds late_wait{5000};
};

// The real clipboard and key poster with the standard timings.
PasteDeps system_paste_deps();

// Blocks (call from the blocking pool). On failure nothing is restored.
[[nodiscard]] PasteResult paste_text_task(const std::string& text, const PasteDeps& deps = system_paste_deps());

// The restore for paste generation `g` (thread body).
void restore_clipboard_thread(uint64_t g, std::shared_ptr<platform::Clipboard> clipboard,
                              std::chrono::milliseconds delay, std::chrono::milliseconds late_wait);

}  // namespace dictation
