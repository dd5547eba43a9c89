// PortAudio on the default input. Debian's PortAudio reaches PulseAudio
// through ALSA's "default" device. The library stays initialised between
// captures (initialising probes every ALSA device, which is slow); when no
// default input is found it is initialised again once, so a sound server that
// started after us is seen.
#include "platform/audio_input.hpp"

#include <algorithm>
#include <mutex>

#include <portaudio.h>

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

namespace {

// Guards PortAudio's global state (initialisation and the device list are not
// thread-safe); streams run without it once opened.
std::mutex pa_lock;
bool pa_ready = false;
int open_streams = 0;

bool ensure_initialized_locked() {
  if (pa_ready) return true;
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
};

int pa_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags flags, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (flags & paInputOverflow) ctx->on_error("input overflow");
  if (input && frames > 0) ctx->on_data(input, static_cast<size_t>(frames) * ctx->channels);
  return paContinue;
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(PaStream* stream, std::unique_ptr<CallbackContext> ctx) : stream_(stream), ctx_(std::move(ctx)) {}
  ~PaInputStream() override {
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    std::lock_guard lk(pa_lock);
    --open_streams;
  }
  support::Result<void> play() override {
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return support::fail(Pa_GetErrorText(err));
    return {};
  }

 private:
  PaStream* stream_;
  std::unique_ptr<CallbackContext> ctx_;
};

class PortAudioInput final : public AudioInput {
 public:
  bool has_default_input() override {
    std::lock_guard lk(pa_lock);
    if (!ensure_initialized_locked()) return false;
    if (Pa_GetDefaultInputDevice() != paNoDevice) return true;
    reinitialize_locked();
    return pa_ready && Pa_GetDefaultInputDevice() != paNoDevice;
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
    if (err != paNoError) return support::fail(Pa_GetErrorText(err));
    ++open_streams;
    return std::unique_ptr<InputStream>(std::make_unique<PaInputStream>(stream, std::move(ctx)));
  }
};

}  // namespace

std::shared_ptr<AudioInput> system_audio_input() {
  static const auto input = std::make_shared<PortAudioInput>();
  return input;
}

}  // namespace platform
