#pragma once
// The system's default audio input, as the capture needs it: the device's own
// configuration and an input stream that hands interleaved device samples to
// a callback on the audio I/O thread. Linux: PortAudio on the default input.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace platform {

// The sample formats an audio library may report: signed, unsigned or float,
// then the bit width.
enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  uint32_t channels = 0;
  double sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Called on the audio I/O thread with `samples` interleaved values of the
// stream's format (the last frame may be short). Real-time: must not lock,
// allocate or log.
using InputDataCallback = std::function<void(const void* data, size_t samples)>;
// Called once when the running stream has failed and delivers no more audio
// (the device went away), on whatever thread the library uses. Must not
// block; `text` says what happened.
using InputErrorCallback = std::function<void(const std::string& text)>;

// A built input stream. Destroying it stops the capture and releases the
// device; after the destructor returns no callback runs again. Owned by one
// thread (the microphone thread).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual support::Result<void> play() = 0;
  // Blocks of input the device lost before they reached us (overruns), so
  // far. Safe from any thread.
  virtual uint64_t input_overflows() const { return 0; }
};

// Calls may come from several threads at once (microphone threads of
// overlapping captures, the device probe); an implementation serializes what
// its library needs serialized.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // False when the system has no default input device.
  virtual bool has_default_input() = 0;
  // The default input's current configuration; the error says what went
  // wrong in the user's words ("no microphone found").
  virtual support::Result<InputConfig> default_input_config() = 0;
  // A stream on the default input with `config` and the library's default
  // buffer size; the error says what went wrong in the user's words.
  virtual support::Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig& config, InputDataCallback on_data, InputErrorCallback on_error) = 0;
};

// The process-wide default input of this platform.
std::shared_ptr<AudioInput> system_audio_input();

// The answer of the latest has_default_input() of the system input; none
// before the first. Never waits.
std::optional<bool> known_default_input();

}  // namespace platform
