// PortAudio on the default input. Debian's PortAudio reaches PulseAudio
// through ALSA's "default" device. The library stays initialised between
// captures (initialising probes every ALSA device, which is slow); when no
// default input is found it is initialised again once, so a sound server that
// started after us is seen.
#include "platform/audio_input.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>

#include <portaudio.h>

#include "platform/linux/audio_errors.hpp"
#include "support/log.hpp"

namespace platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

std::string microphone_error_text(int library_error, long host_error) {
  // ALSA reports through the host error; PortAudio wraps most of it as an
  // unanticipated host error.
  switch (-host_error) {
    case EBUSY:
    case EAGAIN: return "the microphone is in use by another program";
    case ENODEV:
    case ENOENT:
    case ENXIO:
    case ECONNREFUSED: return "no microphone found";
    case ESTRPIPE:
    case EPIPE:
    case EIO:
    case ESHUTDOWN: return kMicrophoneDisconnectedText;
    default: break;
  }
  switch (library_error) {
    case paDeviceUnavailable: return "the microphone is in use by another program";
    case paNoDevice:
    case paInvalidDevice:
    case paBadIODeviceCombination: return "no microphone found";
    case paInvalidSampleRate:
    case paInvalidChannelCount:
    case paSampleFormatNotSupported: return "the microphone does not record in the format it offers";
    case paInsufficientMemory: return "there is not enough memory to record";
    case paTimedOut: return "the microphone did not answer";
    default: return "the microphone could not be opened";
  }
}

namespace {

// The user's words for a failure, and the library's own in the log.
std::string failure_text(PaError err) {
  long host = 0;
  std::string detail = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo()) {
      host = info->errorCode;
      if (info->errorText && *info->errorText) detail += std::string(": ") + info->errorText;
    }
  }
  std::string text = microphone_error_text(err, host);
  support::log("audio", "the microphone failed: " + detail + " (" + std::to_string(host) + "): " + text);
  return text;
}

// Guards every PortAudio call that touches its global state: initialisation,
// the device list and the list of streams (open, start, abort, close). The
// data callbacks run without it.
std::mutex pa_lock;
bool pa_ready = false;
int open_streams = 0;
bool reported_no_input = false;
// -1 before the first probe, else the last answer (read without the lock).
std::atomic<int> last_default_input{-1};

// ALSA and JACK print dozens of lines about devices that do not exist while
// PortAudio probes; the user's terminal keeps only our own lines.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void silence_library_noise_locked() {
  static bool done = false;
  if (done) return;
  done = true;
  snd_lib_error_set_handler(quiet_alsa);
  // JACK comes in through PortAudio when its JACK host API is built in; it
  // is looked up rather than linked so that Quillora does not need it.
  using SetPrinter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetPrinter>(dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
  }
}

bool ensure_initialized_locked() {
  if (pa_ready) return true;
  silence_library_noise_locked();
  const PaError err = Pa_Initialize();
  if (err != paNoError) {
    support::log("audio", std::string("PortAudio failed to start: ") + Pa_GetErrorText(err));
    return false;
  }
  pa_ready = true;
  return true;
}

// A fresh device list; only while no stream of ours is open.
void reinitialize_locked() {
  if (open_streams > 0) return;
  if (pa_ready) {
    Pa_Terminate();
    pa_ready = false;
  }
  ensure_initialized_locked();
}

struct CallbackContext {
  InputDataCallback on_data;
  InputErrorCallback on_error;
  uint32_t channels = 1;
  std::atomic<uint64_t> overflows{0};
  std::atomic<bool> closing{false};
};

// Real-time: no lock, no allocation, no output.
int pa_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags flags, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (flags & paInputOverflow) ctx->overflows.fetch_add(1, std::memory_order_relaxed);
  if (input && frames > 0) ctx->on_data(input, static_cast<size_t>(frames) * ctx->channels);
  return paContinue;
}

// PortAudio ends a stream by itself when the device fails (the sound server
// went away, the device was unplugged); only then is it an error.
void pa_finished(void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (!ctx->closing.load()) ctx->on_error(kMicrophoneDisconnectedText);
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(PaStream* stream, std::unique_ptr<CallbackContext> ctx) : stream_(stream), ctx_(std::move(ctx)) {}
  ~PaInputStream() override {
    ctx_->closing.store(true);
    std::lock_guard lk(pa_lock);
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    --open_streams;
  }
  support::Result<void> play() override {
    std::lock_guard lk(pa_lock);
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return support::fail(failure_text(err));
    return {};
  }
  uint64_t input_overflows() const override { return ctx_->overflows.load(std::memory_order_relaxed); }

 private:
  PaStream* stream_;
  std::unique_ptr<CallbackContext> ctx_;
};

class PortAudioInput final : public AudioInput {
 public:
  bool has_default_input() override {
    std::lock_guard lk(pa_lock);
    if (!ensure_initialized_locked()) {
      last_default_input.store(0);
      return false;
    }
    if (Pa_GetDefaultInputDevice() != paNoDevice) {
      reported_no_input = false;
      last_default_input.store(1);
      return true;
    }
    reinitialize_locked();
    const bool found = pa_ready && Pa_GetDefaultInputDevice() != paNoDevice;
    // One line for the whole time without a device, not one per probe.
    if (!found && !reported_no_input) support::log("audio", "no input device found");
    reported_no_input = !found;
    last_default_input.store(found ? 1 : 0);
    return found;
  }

  support::Result<InputConfig> default_input_config() override {
    std::lock_guard lk(pa_lock);
    if (!ensure_initialized_locked()) return support::fail("the audio library could not start");
    const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
    if (dev == paNoDevice) return support::fail("no microphone found");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    if (!info) return support::fail("the default input device could not be read");
    InputConfig config;
    // PortAudio has no "current channel count": take mono or stereo, what the
    // device offers up to two (ALSA's default device offers dozens).
    config.channels = static_cast<uint32_t>(std::clamp(info->maxInputChannels, 0, 2));
    config.sample_rate = info->defaultSampleRate;
    // PortAudio converts to the format asked for; float needs no conversion of ours.
    config.format = SampleFormat::F32;
    return config;
  }

  support::Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                   InputDataCallback on_data,
                                                                   InputErrorCallback on_error) override {
    PaSampleFormat pa_format;
    switch (config.format) {
      case SampleFormat::F32: pa_format = paFloat32; break;
      case SampleFormat::I16: pa_format = paInt16; break;
      case SampleFormat::I32: pa_format = paInt32; break;
      default: return support::fail(std::string("PortAudio cannot deliver ") + std::string(sample_format_name(config.format)));
    }
    std::lock_guard lk(pa_lock);
    if (!ensure_initialized_locked()) return support::fail("the audio library could not start");
    const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
    if (dev == paNoDevice) return support::fail("no microphone found");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    PaStreamParameters params{};
    params.device = dev;
    params.channelCount = static_cast<int>(config.channels);
    params.sampleFormat = pa_format;
    params.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
    auto ctx = std::make_unique<CallbackContext>();
    ctx->on_data = std::move(on_data);
    ctx->on_error = std::move(on_error);
    ctx->channels = config.channels;
    PaStream* stream = nullptr;
    const PaError err = Pa_OpenStream(&stream, &params, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                      paNoFlag, pa_callback, ctx.get());
    if (err != paNoError) return support::fail(failure_text(err));
    Pa_SetStreamFinishedCallback(stream, pa_finished);
    ++open_streams;
    return std::unique_ptr<InputStream>(std::make_unique<PaInputStream>(stream, std::move(ctx)));
  }
};

}  // namespace

std::shared_ptr<AudioInput> system_audio_input() {
  static const auto input = std::make_shared<PortAudioInput>();
  return input;
}

std::optional<bool> known_default_input() {
  const int v = last_default_input.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

}  // namespace platform
