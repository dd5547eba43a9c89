#pragma once
// The system clipboard, as the paste needs it: every format it holds (to put
// them all back later), taking it with a text, and telling whether the
// focused application has asked for our text since (evidence that a paste
// happened).
// Linux: the X11 CLIPBOARD selection, served by a thread of our own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace platform {

// One representation of the clipboard's content as its owner offered it.
struct ClipboardFormat {
  std::string target;  // what it is asked for by: "UTF8_STRING", "image/png", ...
  std::string type;    // the type the data came as
  int format = 8;      // bits per item: 8, 16 or 32
  std::vector<unsigned char> data;
  bool operator==(const ClipboardFormat&) const = default;
};

struct ClipboardContents {
  std::vector<ClipboardFormat> formats;  // empty: the clipboard held nothing
  bool empty() const { return formats.empty(); }
  bool operator==(const ClipboardContents&) const = default;
  const ClipboardFormat* find(std::string_view target) const {
    for (const auto& f : formats) {
      if (f.target == target) return &f;
    }
    return nullptr;
  }
};

// A save of what the clipboard held, taken before the clipboard is replaced.
// Formats its owner delivers late keep being added until the save ends.
class ClipboardSave {
 public:
  virtual ~ClipboardSave() = default;
  // Ends the save (formats arriving later are dropped) and answers what it
  // gathered. When nothing has arrived yet, first waits up to `wait` for
  // the answers still due. Empty contents: the clipboard held nothing; an
  // error: it had an owner, but nothing of it could be read. Later calls
  // answer the same at once.
  virtual support::Result<ClipboardContents> finish(std::chrono::milliseconds wait) = 0;
};

// A save whose contents were known at once.
class FixedClipboardSave final : public ClipboardSave {
 public:
  explicit FixedClipboardSave(support::Result<ClipboardContents> r) : result_(std::move(r)) {}
  support::Result<ClipboardContents> finish(std::chrono::milliseconds) override { return result_; }

 private:
  support::Result<ClipboardContents> result_;
};

// All calls may come from any thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Everything the clipboard holds now, format by format. Formats that the
  // owner fails to deliver are left out.
  virtual support::Result<ClipboardContents> read_all() = 0;
  // The same within `budget` for all formats together (asked for at once);
  // formats that have not arrived by then are left out. An owner of which
  // nothing could be read is an error, not empty contents.
  virtual support::Result<ClipboardContents> read_all_within(std::chrono::milliseconds budget) {
    (void)budget;
    return read_all();
  }
  // Starts a save of everything the clipboard holds and returns within
  // `budget`; what has not arrived by then may still come in until the save
  // is finished. Never null. By default, what read_all_within gets.
  virtual std::shared_ptr<ClipboardSave> save(std::chrono::milliseconds budget) {
    return std::make_shared<FixedClipboardSave>(read_all_within(budget));
  }
  // Takes the clipboard with `text`; the number names this write.
  virtual support::Result<uint64_t> write_text(const std::string& text) = 0;
  // Takes the clipboard with earlier contents; empty contents clear it.
  virtual support::Result<uint64_t> write_all(const ClipboardContents& contents) = 0;
  // Offers the text of our last write also as the primary selection (what
  // xterm's Shift+Insert pastes) until that write is replaced or given up;
  // then the primary selection gets back what it held. Its reads count as
  // requests for the write. An error where there is no such selection to
  // offer, or the clipboard does not hold our write.
  virtual support::Result<void> offer_as_primary() {
    return support::fail("this clipboard cannot offer the primary selection");
  }
  // True while the clipboard still holds what `write` put there.
  virtual bool holds(uint64_t write) = 0;
  // How often the application with the keyboard focus has asked for the
  // data of `write`; a clipboard manager's reads are no paste. Call it just
  // before the paste keys: a reader that came before, without being asked
  // to paste, is taken for a watcher from then on. Where the focus cannot
  // be known (data-control, X without an active window) every other reader
  // counts.
  virtual uint64_t data_requests(uint64_t write) = 0;
  // Waits until that count exceeds `seen` or the time is up; the count.
  virtual uint64_t wait_for_data_request(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) = 0;
};

// The process's clipboard connection (opened on first use; an error when
// there is no clipboard to reach).
support::Result<std::shared_ptr<Clipboard>> system_clipboard();

}  // namespace platform
