#include "dictation/speech_link.hpp"

#include <mutex>

namespace dictation {
namespace {

std::mutex link_lock;

SpeechLink& installed() {
  static SpeechLink link = [] {
    SpeechLink l;
    l.transcribe_batch = [](const support::HttpClient&, const store::Settings&,
                            std::span<const float>) -> support::Result<std::string> {
      return support::fail("Speech recognition is not available");
    };
    l.effective_provider = [](const store::Settings&) { return store::SttProvider::Local; };
    return l;
  }();
  return link;
}

}  // namespace

SpeechLink speech_link() {
  std::lock_guard lk(link_lock);
  return installed();
}

void set_speech_link(SpeechLink link) {
  std::lock_guard lk(link_lock);
  installed() = std::move(link);
}

}  // namespace dictation
