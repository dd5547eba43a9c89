#include "dictation/paste.hpp"

#include <thread>

#include "support/os_thread.hpp"
#include "platform/synthetic_keys.hpp"

namespace dictation {

PasteDeps system_paste_deps() {
  PasteDeps d;
  d.clipboard = platform::system_clipboard;
  d.post_paste_keys = platform::post_paste_shortcut;
  return d;
}

PasteResult paste_text_task(const std::string& text, const PasteDeps& deps) {
  auto clipboard = deps.clipboard();
  if (!clipboard) {
    return std::unexpected(PasteFailure{support::Error("Couldn't paste: the clipboard is not available",
                                                       clipboard.error()),
                                        false});
  }
  auto& clip = **clipboard;

  // What to put back later. A restore still pending from an earlier paste
  // keeps its value (the clipboard holds that dictation now), unless the
  // user has copied something since: then that is what counts.
  std::optional<SavedClipboard::Value> pending;
  {
    // A restore under way finishes first (two quick clipboard calls), so
    // what is read below is what the user had, not our last text.
    std::unique_lock lk(SAVED_CLIPBOARD.lock);
    SAVED_CLIPBOARD.restored.wait(lk, [] { return !SAVED_CLIPBOARD.restoring; });
    pending = std::exchange(SAVED_CLIPBOARD.value, std::nullopt);
  }
  // A save still gathering a slow owner's formats goes on doing so.
  std::shared_ptr<platform::ClipboardSave> before;
  if (pending && clip.holds(pending->write)) {
    before = pending->save;
  } else {
    before = clip.save(deps.save_budget);
  }

  auto write = clip.write_text(text);
  if (!write) {
    // Nothing of ours went out: an earlier paste's restore stays as it was.
    std::lock_guard lk(SAVED_CLIPBOARD.lock);
    if (pending && !SAVED_CLIPBOARD.value) SAVED_CLIPBOARD.value = std::move(pending);
    return std::unexpected(PasteFailure{support::Error("Couldn't paste: the clipboard could not be written",
                                                       write.error()),
                                        false});
  }

  std::this_thread::sleep_for(deps.settle);

  auto kept_on_clipboard = [&](support::Error cause) {
    // The text stays for the user to paste by hand, so nothing is restored;
    // the new generation also stops an earlier paste's pending restore.
    ++CLIPBOARD_GENERATION;
    return std::unexpected(PasteFailure{support::Error(std::string(kPasteFailedText), std::move(cause)), true});
  };
  const uint64_t seen = clip.data_requests(*write);
  if (auto posted = deps.post_paste_keys(); !posted) return kept_on_clipboard(posted.error());
  if (clip.wait_for_data_request(*write, seen, deps.confirm_timeout) <= seen) {
    return kept_on_clipboard(support::Error("no application asked for the text after the paste keys"));
  }

  {
    std::lock_guard lk(SAVED_CLIPBOARD.lock);
    SAVED_CLIPBOARD.value = SavedClipboard::Value{std::move(before), *write};
  }
  const uint64_t g = ++CLIPBOARD_GENERATION;
  support::spawn_detached([g, clipboard = *clipboard, delay = deps.restore_after, late = deps.late_wait] {
    restore_clipboard_thread(g, clipboard, delay, late);
  });
  return {};
}

void restore_clipboard_thread(uint64_t g, std::shared_ptr<platform::Clipboard> clipboard,
                              std::chrono::milliseconds delay, std::chrono::milliseconds late_wait) {
  std::this_thread::sleep_for(delay);
  std::shared_ptr<platform::ClipboardSave> save;
  {
    std::lock_guard lk(SAVED_CLIPBOARD.lock);
    if (CLIPBOARD_GENERATION.load() != g) return;  // a newer paste restores instead
    if (!SAVED_CLIPBOARD.value) return;
    save = SAVED_CLIPBOARD.value->save;
  }
  // A slow owner's formats may still be on their way: waited for without
  // the lock, so a paste meanwhile is not held up (it keeps this save).
  const auto contents = save->finish(late_wait);
  std::optional<SavedClipboard::Value> saved;
  {
    std::lock_guard lk(SAVED_CLIPBOARD.lock);
    if (CLIPBOARD_GENERATION.load() != g) return;
    saved = std::exchange(SAVED_CLIPBOARD.value, std::nullopt);
    if (!saved) return;
    SAVED_CLIPBOARD.restoring = true;
  }
  // A paste starting meanwhile waits for this, so it reads the restored
  // contents, not ours; the lock itself is not held across the calls.
  struct Done {
    ~Done() {
      {
        std::lock_guard lk(SAVED_CLIPBOARD.lock);
        SAVED_CLIPBOARD.restoring = false;
      }
      SAVED_CLIPBOARD.restored.notify_all();
    }
  } done;
  // Whatever the user copied after our paste is theirs to keep.
  if (!clipboard->holds(saved->write)) return;
  // When nothing of the owner's could be read, our text stays: giving the
  // clipboard up would leave it empty.
  const auto put_back = saved->save == save ? contents : saved->save->finish(std::chrono::milliseconds(0));
  if (!put_back) return;
  (void)clipboard->write_all(*put_back);  // failures of the restore are silent
}

}  // namespace dictation
