// Release -> text with the built application, as a user meets it: the
// application binary under Xvfb (with a window manager, without and with a
// compositor), the generated model of the real `base` dimensions installed as
// `base` on the on-device provider, Right Control held through XTest (the
// real key tap), espeak-ng speech played into a virtual microphone, and the
// time from the key's release to the text in another process's GTK text
// field, for a 5 s, a 20 s and a short dictation ("Send it now.", with the
// language detected and given). Beside it, in the same run, bare whisper_full
// passes on the same audio (the language given), and the idle cost of the application, its web processes and the X
// server, and what the HUD costs to draw while a recording is held (the
// application, its web process, the X server and the compositor). Prints
// medians, p95 and the ratios against the goals. Also: each page of the
// focused main window left alone (the guide's first screen included), and
// the first transcription of the local back end right after it starts
// against its later ones.
//
// --cpus N confines the whole desktop (this process and everything it
// starts) to N CPUs, as on a smaller laptop; --model small uses a generated
// model of the `small` dimensions. The bare passes run at the best thread
// count on those CPUs (a sweep at the start), unless --threads says.
//
// A run on a headless Sway (no X server at all) follows: the same 5 s
// dictations with the hotkey through Sway's own key binding running
// `quillora-hotkey press|release`, held on a virtual keyboard, into a
// native GTK field; its release -> text beside the X11 figure.
//
// Run: build/<dir>/bench/bench_release_to_text [--quick] [options]; --help
// lists them. Everything it starts is stopped at the end or on Ctrl+C.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_confine.hpp"
#include "stats.hpp"
#include "backend/service.hpp"
#include "backend/wav.hpp"
#include "speech/cpu_budget.hpp"
#include "speech/cloud_client.hpp"
#include "speech/engine_rules.hpp"
#include "support/utf8.hpp"
#include "speech/local_engine.hpp"
#include "speech/segmenter.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/display.hpp"
#include "support/eventually.hpp"
#include "support/gtk_peer.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sentence_model.hpp"
#include "support/spawned_process.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"
#include "support/xvfb_for_dictation.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

struct Options {
  int dictations = 10;
  int idle_seconds = 60;
  int hud_seconds = 15;
  int threads = 0;  // 0: the best count on these CPUs (a sweep at the start)
  int cpus = 0;     // 0: the CPUs we were given
  int page_seconds = 30;
  int cloud_pause = 5;  // seconds between the back end's start and its first request
  std::string model = "base";
  fs::path app;     // empty: this build's application
  fs::path server;  // empty: this build's quillora-server
  bool plain = true, composited = true;
  bool long_clip = true, busy = true, language = true, idle = true, hud = true, dictate = true;
  bool pages = true, cloud = true;
  bool sway = true;
};

void usage() {
  std::puts(
      "bench_release_to_text [options]\n"
      "  --quick             3 dictations each, 20 s idle windows\n"
      "  --dictations N      dictations per measure (default 10)\n"
      "  --idle-seconds S    length of each idle window (default 60)\n"
      "  --hud-seconds S     length of each window of a held recording (default 15)\n"
      "  --threads N         threads of the bare passes (default: the best on these CPUs)\n"
      "  --cpus N            the whole desktop on N CPUs (the first N we may run on)\n"
      "  --model base|small  a generated model of these dimensions (default base)\n"
      "  --page-seconds S    length of each focused-page idle window (default 30)\n"
      "  --no-pages --no-cloud   leave out the focused pages or the back end's first answer\n"
      "  --cloud-pause S     seconds from the back end's start to its first request (default 5)\n"
      "  --only-cloud        only the back end's first answer\n"
      "  --only-pages        only the focused pages\n"
      "  --server PATH       another build of quillora-server\n"
      "  --only-plain        only without a compositor\n"
      "  --only-composited   only with a compositor\n"
      "  --no-long --no-busy --no-language --no-idle --no-hud   leave out the 20 s clip,\n"
      "                      the busy threads, the fixed-language run, the idle windows\n"
      "                      or the HUD's cost while recording\n"
      "  --only-hud          only the HUD's cost while recording\n"
      "  --no-sway           leave out the run on a headless Sway\n"
      "  --only-sway         only the 5 s dictations, on X11 without a compositor and on Sway\n"
      "  --app PATH          another build of the application (a before/after comparison)");
}

int cpus_we_may_use() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool pause_for(std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (g_stop) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, end - Clock::now()));
  }
  return !g_stop;
}

// ---------------------------------------------------------------- figures

using bench::Stats;
using bench::stats_of;

void print_row(const std::string& what, const std::vector<double>& v, const std::string& unit = "ms") {
  const Stats s = stats_of(v);
  if (s.n == 0) {
    std::printf("  %-58s  no figures\n", what.c_str());
    return;
  }
  std::printf("  %-58s  median %8.1f %s  p95 %8.1f %s  (n=%zu)\n", what.c_str(), s.median, unit.c_str(), s.p95,
              unit.c_str(), s.n);
}

void add(std::vector<double>& v, double x) {
  if (!std::isnan(x)) v.push_back(x);
}

struct Goal {
  std::string what;
  double figure = NAN, limit = NAN;
};
std::vector<Goal> g_goals;

void goal(const std::string& what, double figure, double limit) { g_goals.push_back({what, figure, limit}); }

// ---------------------------------------------------------------- processes

struct ProcInfo {
  pid_t pid = 0, ppid = 0;
  std::string comm;
  uint64_t ticks = 0;  // utime + stime
  uint64_t child_ticks = 0;  // cutime + cstime (children already waited for)
};

std::map<pid_t, ProcInfo> all_processes() {
  std::map<pid_t, ProcInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.pid = std::atoi(line.c_str());
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 15) fields.push_back(field);
    if (fields.size() < 15 || fields[0] == "Z") continue;
    p.ppid = std::atoi(fields[1].c_str());
    p.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    p.child_ticks = std::stoull(fields[13]) + std::stoull(fields[14]);
    out[p.pid] = p;
  }
  return out;
}

// The process and all its descendants.
std::vector<pid_t> tree_of(pid_t root, const std::map<pid_t, ProcInfo>& procs) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, p] : procs)
      if (p.ppid == out[i]) out.push_back(pid);
  return out;
}

// CPU time of a set of processes, in seconds.
struct CpuGroups {
  pid_t app = 0, xserver = 0, compositor = 0;

  // app tree (with children it already reaped), X server, compositor.
  std::array<double, 3> read() const {
    const auto t = read_split();
    return {t[0] + t[3], t[1], t[2]};
  }

  // The same with the app's web processes apart: app without them, X
  // server, compositor, web processes.
  std::array<double, 4> read_split() const {
    const auto procs = all_processes();
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::array<double, 4> t{0, 0, 0, 0};
    if (app && procs.count(app)) {
      for (pid_t p : tree_of(app, procs)) {
        const ProcInfo& info = procs.at(p);
        (info.comm.rfind("WebKitWebProc", 0) == 0 ? t[3] : t[0]) += static_cast<double>(info.ticks) * tick;
      }
      t[0] += static_cast<double>(procs.at(app).child_ticks) * tick;
    }
    if (xserver && procs.count(xserver)) t[1] = static_cast<double>(procs.at(xserver).ticks) * tick;
    if (compositor && procs.count(compositor)) t[2] = static_cast<double>(procs.at(compositor).ticks) * tick;
    return t;
  }
};

pid_t child_named(const std::string& name) {
  const auto pids = testsupport::running_children_named(getpid(), name);
  return pids.empty() ? 0 : pids.front();
}

// ---------------------------------------------------------------- audio

struct Clip {
  std::string name;
  std::vector<float> samples;  // 16 kHz mono
  fs::path wav;
  std::vector<float> tail;  // after the segmenter's last cut (the whole clip when it cuts none)
  size_t cuts = 0;
};

// Spoken sentences, 0.6 s apart.
std::optional<Clip> make_clip(const std::string& name, const std::vector<std::string>& sentences, const fs::path& dir) {
  Clip c;
  c.name = name;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const auto wav = testsupport::speech_wav(sentences[i], dir, name + "-" + std::to_string(i) + ".wav");
    if (wav.empty()) return std::nullopt;
    auto s = backend::decode_wav(testsupport::read_all(wav));
    if (!s) return std::nullopt;
    if (i > 0) c.samples.resize(c.samples.size() + 9600, 0.0f);
    c.samples.insert(c.samples.end(), s->begin(), s->end());
  }
  c.wav = dir / (name + ".wav");
  testsupport::write_all(c.wav, speech::encode_wav(c.samples));

  // What the application's segmenter leaves for the release: the speech
  // after its last cut, fed in capture-sized blocks after the moment of
  // silence a recording starts with. The speech's own trailing silence is
  // left out: the user lets go right after the last word, so a cut there
  // would come too late to save any work.
  size_t end = c.samples.size();
  while (end > 0 && std::fabs(c.samples[end - 1]) < 0.01f) --end;
  std::vector<float> recorded(4800, 0.0f);
  recorded.insert(recorded.end(), c.samples.begin(), c.samples.begin() + static_cast<std::ptrdiff_t>(end));
  speech::Segmenter seg;
  for (size_t at = 0; at < recorded.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, recorded.size() - at);
    c.cuts += seg.push(std::span<const float>(recorded.data() + at, n)).size();
  }
  auto rest = seg.finish();
  if (c.cuts == 0) {
    c.tail = recorded;
  } else if (rest) {
    c.tail = std::move(rest->samples);
  }
  return c;
}

// The last lines of an application log, without the sound libraries' noise.
std::string log_tail(const std::string& log, size_t lines = 15) {
  std::vector<std::string> kept;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.find("ALSA") != std::string::npos || line.find("Jack") != std::string::npos ||
        line.find("JACK") != std::string::npos || line.find("jack") != std::string::npos ||
        line.find("Cannot connect to server") != std::string::npos)
      continue;
    kept.push_back(line);
  }
  std::string out;
  for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += "    | " + kept[i] + "\n";
  return out;
}

double secs(const std::vector<float>& s) { return static_cast<double>(s.size()) / 16000.0; }

// ---------------------------------------------------------------- bare engine

class BareEngine {
 public:
  BareEngine(const fs::path& model, int threads) : threads_(threads) {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = true;  // as the application asks; a CPU build ignores it
    p.flash_attn = true;
    ctx_ = whisper_init_from_file_with_params(model.c_str(), p);
  }
  ~BareEngine() {
    if (ctx_) whisper_free(ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  int threads() const { return threads_; }
  void set_threads(int n) { threads_ = n; }
  int abandoned() const { return abandoned_; }

  // One whisper_full call as the application's engine sets it up: padded to
  // 1.1 s, greedy, the fast pass's shortened audio context or full size.
  // Milliseconds, or NAN when the pass failed.
  double pass(const std::vector<float>& audio, bool fast, const char* language, std::string* text = nullptr) {
    std::vector<float> padded = audio;
    if (padded.size() < speech::kMinEngineSamples) padded.resize(speech::kMinEngineSamples, 0.0f);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = threads_;
    p.no_context = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_blank = true;
    p.language = language;
    p.audio_ctx = fast ? speech::fast_audio_ctx(padded.size()) : 0;
    // Ctrl+C ends a pass; so does a minute (an overloaded machine).
    const auto t = Clock::now();
    deadline_ = t + 60s;
    p.abort_callback = [](void* self) {
      return g_stop.load() || Clock::now() > static_cast<BareEngine*>(self)->deadline_;
    };
    p.abort_callback_user_data = this;
    const int rc = whisper_full(ctx_, p, padded.data(), static_cast<int>(padded.size()));
    const double elapsed = ms_since(t);
    if (rc != 0 || g_stop) {
      if (!g_stop) ++abandoned_;
      return NAN;
    }
    if (text) {
      text->clear();
      for (int i = 0; i < whisper_full_n_segments(ctx_); ++i) *text += whisper_full_get_segment_text(ctx_, i);
    }
    return elapsed;
  }

 private:
  whisper_context* ctx_ = nullptr;
  int threads_;
  int abandoned_ = 0;
  Clock::time_point deadline_;
};

// ---------------------------------------------------------------- the peer's field

// Watches the peer's log with inotify, so the moment a line arrives is seen
// without polling.
class FieldWatch {
 public:
  explicit FieldWatch(fs::path log) : log_(std::move(log)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, log_.c_str(), IN_MODIFY);
  }
  ~FieldWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // Skips what the log holds so far.
  void mark() {
    offset_ = fs::exists(log_) ? fs::file_size(log_) : 0;
    partial_.clear();
    drain();
  }
  // Waits for an "entry:" line holding more than `count` copies of `text`;
  // the time it was seen, and the copies in it.
  std::optional<std::pair<Clock::time_point, size_t>> wait_for_more(const std::string& text, size_t count,
                                                                    std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!g_stop) {
      for (const auto& line : new_lines()) {
        if (line.rfind("entry:", 0) != 0) continue;
        const size_t n = copies(line, text);
        if (n > count) return std::make_pair(Clock::now(), n);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left, 200)));
      drain();
    }
    return std::nullopt;
  }
  // Copies of `text` in the field's latest text.
  size_t copies_now(const std::string& text) {
    size_t n = last_copies_;
    for (const auto& line : new_lines())
      if (line.rfind("entry:", 0) == 0) n = copies(line, text);
    return last_copies_ = n;
  }

 private:
  static size_t copies(const std::string& line, const std::string& text) {
    size_t n = 0;
    for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + text.size())) ++n;
    return n;
  }
  void drain() {
    char buf[4096];
    while (fd_ >= 0 && read(fd_, buf, sizeof buf) > 0) {
    }
  }
  std::vector<std::string> new_lines() {
    std::ifstream f(log_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    std::vector<std::string> lines;
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return lines;
  }

  fs::path log_;
  int fd_ = -1;
  uintmax_t offset_ = 0;
  std::string partial_;
  size_t last_copies_ = 0;
};

// ---------------------------------------------------------------- one dictation

// Waits until the application (and its web processes) have been quiet for a
// second: start-up and the model's preload are over.
void settle_app(pid_t app) {
  CpuGroups g{app, 0, 0};
  const auto end = Clock::now() + 60s;
  double last = g.read()[0];
  while (Clock::now() < end && pause_for(1s)) {
    const double now = g.read()[0];
    if (now - last < 0.03) break;
    last = now;
  }
  pause_for(1s);
}

void prepare_app_home(testsupport::AppHome& home, const fs::path& model, const std::string& model_id,
                      const std::string& language) {
  const fs::path models = home.data_dir() / "models";
  fs::create_directories(models);
  fs::create_symlink(model, models / ("ggml-" + model_id + ".bin"));
  store::Settings s;
  s.onboarded = true;
  s.hotkey = store::Hotkey::RightControl;
  s.stt_provider = store::SttProvider::Local;
  s.local_model = model_id;
  s.stt_language = language;
  (void)store::write_settings_file(home.data_dir() / "settings.json", s);
}

int count_timed_out(const std::string& log) {
  int n = 0;
  for (size_t at = log.find("[stream] timed out"); at != std::string::npos; at = log.find("[stream] timed out", at + 1))
    ++n;
  return n;
}

// One dictation: hold (`hold(true)`), wait for the microphone, play,
// release, wait for the text. Release -> text in ms, or NAN; the
// application's own figure in `app_ready_ms`.
double dictate_once(testsupport::AppInstance& app, testsupport::PageInspector& overlay, FieldWatch& field,
                    const Clip& clip, const testsupport::VirtualMic& mic, const std::function<bool(bool)>& hold,
                    double& app_ready_ms) {
  auto levels = [&]() -> double {
    auto v = overlay.evaluate("window.__bench.levels");
    return v && v->is_number() ? v->get<double>() : -1;
  };
  const double before = levels();
  const size_t had = field.copies_now(testsupport::kSentenceModelText);
  if (!hold(true)) return NAN;
  const auto down = Clock::now();
  bool recording = false;
  while (!g_stop && Clock::now() - down < 15s) {
    if (levels() > before) {
      recording = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!recording) {
    hold(false);
    std::fprintf(stderr, "  the recording did not start; the application's log ends:\n%s", log_tail(app.log()).c_str());
    settle_app(app.process().pid());
    return NAN;
  }
  const size_t log_at = app.log().size();
  mic.play(clip.wav);
  std::this_thread::sleep_for(200ms);  // the user lets go just after the last word
  field.mark();
  hold(false);
  const auto up = Clock::now();
  const auto seen = field.wait_for_more(testsupport::kSentenceModelText, had, 120s);
  if (!seen) {
    std::fprintf(stderr, "  no text within 120 s; the application's log ends:\n%s", log_tail(app.log()).c_str());
    settle_app(app.process().pid());  // the dictation may still be running
    return NAN;
  }
  const double r2t = std::chrono::duration<double, std::milli>(seen->first - up).count();
  // The application's own figure, from its release to the text being ready.
  const std::string log = app.log().substr(std::min(log_at, app.log().size()));
  if (const size_t at = log.find("[controller] text ready "); at != std::string::npos)
    app_ready_ms = std::atof(log.c_str() + at + 24);
  else
    app_ready_ms = NAN;
  // A stream that timed out: its passes say where the time went.
  if (count_timed_out(log) > 0) std::fprintf(stderr, "  the stream timed out; the application's log:\n%s", log_tail(log, 40).c_str());
  // The clipboard's restore and the pill's fade end before the next one.
  pause_for(1500ms);
  field.copies_now(testsupport::kSentenceModelText);
  return r2t;
}

// ---------------------------------------------------------------- one desktop

struct Figures {
  std::vector<double> r2t_5, r2t_20, r2t_busy, r2t_lang;
  std::vector<double> fast_tail_5, full_tail_5, fast_tail_5_auto, fast_tail_20, batch_20, fast_tail_busy;
  // The short dictation: language detected, given, and beside two busy
  // threads (detected); bare passes on it with the language given (idle and
  // busy) and with the engine's own detection.
  std::vector<double> r2t_short, r2t_short_lang, r2t_short_busy;
  std::vector<double> bare_short, bare_short_auto, bare_short_busy;
  double first_dictation = NAN;
  bool dictated = false;  // the dictation measures ran
  double idle_closed[3] = {NAN, NAN, NAN}, idle_open[3] = {NAN, NAN, NAN};  // percent of a core: app, X, compositor
  // While a recording is held, percent of a core: app, X, compositor, web process.
  double hud_sound[4] = {NAN, NAN, NAN, NAN}, hud_silent[4] = {NAN, NAN, NAN, NAN};
  // Each page of the focused main window left alone: percent of a core of
  // the application with its web processes, the X server and the compositor.
  std::vector<std::pair<std::string, double>> pages;
  int timed_out = 0, failures = 0;
};

class Desk {
 public:
  Desk(bool composited, const Options& opt, const fs::path& model, BareEngine& bare, const Clip& c5,
       const Clip* c20, const Clip& c_short)
      : composited_(composited), opt_(opt), model_(model), bare_(bare), c5_(c5), c20_(c20), c_short_(c_short),
        display_({.window_manager = true, .compositor = composited}) {}

  std::optional<std::string> run(Figures& f) {
    if (!display_.ok()) return "no X desktop: " + display_.error();
    if (composited_ && !display_.compositing()) return "the compositor did not start";
    if (!mic_.ok()) return "no virtual microphone: " + mic_.error();
    if (!mic_.keep_warm()) return "the virtual microphone did not warm up";
    ctrl_r_ = testsupport::keycode_of(display_.name(), "Control_R");
    if (!ctrl_r_) return "no Right Control key";
    cpu_.xserver = child_named("Xvfb");
    cpu_.compositor = composited_ ? child_named("xcompmgr") : 0;

    if (opt_.hud)
      if (auto e = hud_cost(f)) return e;
    if (opt_.idle) {
      if (auto e = idle(f.idle_closed, false)) return e;
      if (auto e = idle(f.idle_open, true)) return e;
    }
    if (opt_.pages) {
      if (auto e = focused_pages(f, false)) return e;
      if (auto e = focused_pages(f, true)) return e;
      if (auto e = focused_pages(f, true, true)) return e;
    }
    if (!opt_.dictate) return std::nullopt;
    if (auto e = dictations(f, "", true)) return e;
    if (opt_.language && !composited_ && !g_stop)
      if (auto e = dictations(f, "en", false)) return e;
    return std::nullopt;
  }

 private:
  testsupport::EnvChanges audio_env() const { return {{"PULSE_SERVER", mic_.environment().at("PULSE_SERVER")}}; }

  void prepare_home(testsupport::AppHome& home, const std::string& language) const {
    prepare_app_home(home, model_, opt_.model, language);
  }

  void settle(pid_t app) { settle_app(app); }

  double dictate(testsupport::AppInstance& app, testsupport::PageInspector& overlay, FieldWatch& field,
                 const Clip& clip) {
    return dictate_once(app, overlay, field, clip, mic_,
                        [this](bool down) { return testsupport::xtest_key(display_.name(), ctrl_r_, down); },
                        app_ready_ms_);
  }

  std::optional<std::string> dictations(Figures& f, const std::string& language, bool full_set) {
    f.dictated = true;
    testsupport::AppHome home;
    prepare_home(home, language);
    testsupport::AppInstance app(display_, home, {.args = {"--autostart"}, .env = audio_env(), .executable = opt_.app});
    auto overlay = app.page("/overlay.html", 60s);
    if (!overlay) return "the overlay page did not come: " + overlay.error() + "\n" + app.log();
    const auto installed = (*overlay)->call(
        "window.__bench = { levels: 0 }; await listen('level', () => { window.__bench.levels++; }); return true;");
    if (installed.value("ok", nlohmann::json()) != true) return "could not watch the overlay: " + installed.dump();
    // Each run's field logs to its own file: the log is appended to, and an
    // earlier run's lines would read as this field's text and readiness.
    const fs::path peer_log = dir_ / ("peer-" + (language.empty() ? std::string("auto") : language) + ".log");
    testsupport::GtkPeer peer({.entry = true}, testsupport::extra_env(display_.environment()), peer_log);
    if (!peer.wait_ready(30s)) return "the text field did not get the focus: " + peer.log_text();
    FieldWatch field(peer_log);
    settle(app.process().pid());

    auto run_n = [&](const Clip& clip, std::vector<double>& out, const std::string& label,
                     const std::function<void()>& beside) {
      for (int i = 0; i < opt_.dictations && !g_stop; ++i) {
        const double r2t = dictate(app, **overlay, field, clip);
        if (std::isnan(r2t) && !g_stop) ++f.failures;
        add(out, r2t);
        std::printf("    %s %d: release -> text %.0f ms (the application's log: text ready %.0f ms after release)\n",
                    label.c_str(), i + 1, r2t, app_ready_ms_);
        std::fflush(stdout);
        if (beside) beside();
      }
    };
    const char* lang = language.empty() ? "auto" : language.c_str();
    std::printf("  %s, language %s\n", composited_ ? "with compositor" : "without compositor", lang);

    auto bare_short = [&] { add(f.bare_short, bare_.pass(c_short_.tail, true, "en")); };
    if (!full_set) {
      dictate(app, **overlay, field, c5_);  // warm-up
      run_n(c5_, f.r2t_lang, "5 s, language en", nullptr);
      run_n(c_short_, f.r2t_short_lang, "short, language en", bare_short);
    } else {
      f.first_dictation = dictate(app, **overlay, field, c5_);
      std::printf("    first dictation (5 s): release -> text %.0f ms\n", f.first_dictation);
      // The bare passes run while the application is idle, after each dictation.
      run_n(c5_, f.r2t_5, "5 s", [&] {
        if (c5_.tail.empty()) return;
        add(f.fast_tail_5, bare_.pass(c5_.tail, true, "en"));
        add(f.full_tail_5, bare_.pass(c5_.tail, false, "en"));
        add(f.fast_tail_5_auto, bare_.pass(c5_.tail, true, "auto"));
      });
      run_n(c_short_, f.r2t_short, "short", [&] {
        bare_short();
        add(f.bare_short_auto, bare_.pass(c_short_.tail, true, "auto"));
      });
      if (c20_)
        run_n(*c20_, f.r2t_20, "20 s", [&] {
          add(f.batch_20, bare_.pass(c20_->samples, true, "en"));
          if (!c20_->tail.empty()) add(f.fast_tail_20, bare_.pass(c20_->tail, true, "en"));
        });
      if (opt_.busy && !g_stop) {
        testsupport::SpawnedProcess spinner({self_path(), "--spin"});
        pause_for(500ms);
        // Beside busy threads the bare passes take the threads the
        // application's rule gives now: the idle machine's best count would
        // wait for the busy CPUs at every step.
        auto busy_pass = [&](const std::vector<float>& audio) {
          const int idle_threads = bare_.threads();
          bare_.set_threads(speech::engine_threads_now());
          const double ms = bare_.pass(audio, true, "en");
          bare_.set_threads(idle_threads);
          return ms;
        };
        run_n(c5_, f.r2t_busy, "5 s, two busy threads", [&] {
          if (!c5_.tail.empty()) add(f.fast_tail_busy, busy_pass(c5_.tail));
        });
        run_n(c_short_, f.r2t_short_busy, "short, two busy threads",
              [&] { add(f.bare_short_busy, busy_pass(c_short_.tail)); });
        spinner.stop();
      }
    }
    f.timed_out += count_timed_out(app.log());
    return std::nullopt;
  }

  // Idle CPU of the application, its web processes and the X server, as a
  // percentage of one core over the idle window.
  std::optional<std::string> idle(double (&out)[3], bool main_window_open) {
    testsupport::AppHome home;
    prepare_home(home, "");
    testsupport::AppOptions o{.inspector = false, .env = audio_env(), .executable = opt_.app};
    if (!main_window_open) o.args = {"--autostart"};
    if (g_stop) return std::nullopt;
    testsupport::AppInstance app(display_, home, o);
    if (main_window_open && !display_.wait_for_window("Quillora", 60s))
      return "the main window did not open\n" + log_tail(app.log());
    pause_for(3s);
    settle(app.process().pid());
    if (!app.process().running()) return "the application ended\n" + log_tail(app.log());
    // Another application has the focus, as when the user works elsewhere.
    testsupport::GtkPeer peer({.entry = true}, testsupport::extra_env(display_.environment()), dir_ / "idle-peer.log");
    if (!peer.wait_ready(30s)) return "the other application did not get the focus: " + peer.log_text();
    pause_for(2s);
    CpuGroups g{app.process().pid(), cpu_.xserver, cpu_.compositor};
    const auto a = g.read();
    const auto t = Clock::now();
    if (!pause_for(std::chrono::seconds(opt_.idle_seconds))) return std::nullopt;
    const auto b = g.read();
    const double wall = ms_since(t) / 1000.0;
    for (int i = 0; i < 3; ++i) out[i] = 100.0 * (b[i] - a[i]) / wall;
    std::printf("  idle, main window %s, %s: application %.2f%%, X server %.2f%%, compositor %.2f%% of a core\n",
                main_window_open ? "open (not focused)" : "closed", composited_ ? "with compositor" : "without compositor",
                out[0], out[1], out[2]);
    std::fflush(stdout);
    return std::nullopt;
  }

  // The focused main window left alone on each page: the guide's first
  // screen (a new user's home), the guide's sign-in screen (signed out, it
  // stands in front of the pages, its first field focused), or each page of
  // the main window (signed in). Each window starts 5 s after the page is
  // shown (its entrance is over).
  std::optional<std::string> focused_pages(Figures& f, bool main_pages, bool signed_in = false) {
    testsupport::AppHome home;
    prepare_home(home, "");
    // Signed in, the window shows its pages instead of the sign-in screen.
    if (signed_in) home.write_offline_session("ada@example.com", "Ada Lovelace");
    if (!main_pages) {
      store::Settings s = store::read_settings_file(home.data_dir() / "settings.json");
      s.onboarded = false;
      (void)store::write_settings_file(home.data_dir() / "settings.json", s);
    }
    if (g_stop) return std::nullopt;
    testsupport::AppInstance app(display_, home, {.env = audio_env(), .executable = opt_.app});
    if (!display_.wait_for_window("Quillora", 60s)) return "the main window did not open\n" + log_tail(app.log());
    std::vector<std::string> names = {"guide"};
    {
      auto page = app.page("/index.html", 60s);
      if (!page) return "the main page did not come: " + page.error() + "\n" + log_tail(app.log());
      if (main_pages) {
        // Without an account the window shows the guide's sign-in screen
        // in front of the pages: that screen is what a user leaves open.
        // Signed in, the pages come once the page has read the account.
        if (signed_in)
          testsupport::eventually([&] {
            auto hidden = (*page)->evaluate("document.getElementById('app').hidden");
            return hidden && *hidden == false;
          }, 20s, 100ms);
        auto shown = (*page)->evaluate("document.getElementById('app').hidden");
        if (shown && *shown == true) {
          names = {"signin"};
          main_pages = false;
        } else {
          auto listed =
              (*page)->evaluate("[...document.querySelectorAll('.nav-btn[data-page]')].map(b => b.dataset.page)");
          if (!listed || !listed->is_array()) return "the pages could not be listed";
          names = listed->get<std::vector<std::string>>();
        }
      }
    }
    settle(app.process().pid());
    CpuGroups g{app.process().pid(), cpu_.xserver, cpu_.compositor};
    for (const auto& name : names) {
      if (g_stop) return std::nullopt;
      // The inspector's connection is closed while the page is measured:
      // it costs the web process time of its own.
      std::string focus_note, moving_note;
      {
        auto page = app.page("/index.html", 60s);
        if (!page) return "the main page did not come: " + page.error() + "\n" + log_tail(app.log());
        if (main_pages)
          (void)(*page)->evaluate("document.querySelector('.nav-btn[data-page=\"" + name + "\"]').click(), true");
        if (!pause_for(5s)) return std::nullopt;
        auto focused = (*page)->evaluate("document.hasFocus()");
        if (!focused || *focused != true) focus_note = " (the page did not have the focus)";
        auto moving = (*page)->evaluate(
            "document.getAnimations().filter(a => a.playState === 'running').map(a => a.animationName).join(' ')");
        if (moving && moving->is_string() && !moving->get<std::string>().empty())
          moving_note = " (still moving: " + moving->get<std::string>() + ")";
        auto active = (*page)->evaluate(
            "(e => e && e !== document.body ? e.tagName + '#' + e.id : '')(document.activeElement)");
        if (active && active->is_string() && !active->get<std::string>().empty())
          moving_note += " (focus in " + active->get<std::string>() + ")";
      }
      if (!pause_for(1s)) return std::nullopt;
      const auto a = g.read_split();
      const auto t = Clock::now();
      if (!pause_for(std::chrono::seconds(opt_.page_seconds))) return std::nullopt;
      const auto b = g.read_split();
      const double wall = ms_since(t) / 1000.0;
      double part[4], total = 0;
      for (int i = 0; i < 4; ++i) total += part[i] = 100.0 * (b[i] - a[i]) / wall;
      std::printf("  focused main window left alone, page %s, %s: %.2f%% of a core (application %.2f, web process "
                  "%.2f, X server %.2f, compositor %.2f)%s%s\n",
                  name.c_str(), composited_ ? "with compositor" : "without compositor", total, part[0], part[3],
                  part[1], part[2], focus_note.c_str(), moving_note.c_str());
      f.pages.emplace_back(name, total);
      std::fflush(stdout);
    }
    return std::nullopt;
  }

  // What the HUD costs while the hotkey is held: a recording of a sound
  // without pauses (so the engine transcribes nothing while it is measured)
  // whose level swings like speech, and one of silence. Percent of one core
  // over the window; the recording is cancelled with a chord afterwards.
  std::optional<std::string> hud_cost(Figures& f) {
    const fs::path sound = dir_ / "hud-sound.wav";
    const std::string length = std::to_string(opt_.hud_seconds + 10);
    if (run_to_end_ok({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", sound.string(), "synth", length,
                       "pinknoise", "tremolo", "2.5", "90", "vol", "0.5"}) == false)
      return "sox could not make the HUD's sound";
    testsupport::AppHome home;
    prepare_home(home, "en");
    testsupport::AppInstance app(display_, home,
                                 {.args = {"--autostart"}, .inspector = false, .env = audio_env(), .executable = opt_.app});
    pause_for(3s);
    settle(app.process().pid());
    if (!app.process().running()) return "the application ended\n" + log_tail(app.log());
    testsupport::GtkPeer peer({.entry = true}, testsupport::extra_env(display_.environment()), dir_ / "hud-peer.log");
    if (!peer.wait_ready(30s)) return "the other application did not get the focus: " + peer.log_text();
    const unsigned chord_key = testsupport::keycode_of(display_.name(), "Escape");
    auto overlay_mapped = [&](bool mapped, std::chrono::milliseconds timeout) {
      return display_.wait_until("Quillora Overlay", timeout, [mapped](const std::optional<testsupport::WindowInfo>& w) {
        return (w && w->viewable) == mapped;
      });
    };
    for (bool with_sound : {true, false}) {
      if (g_stop) return std::nullopt;
      double* out = with_sound ? f.hud_sound : f.hud_silent;
      settle(app.process().pid());  // what the last recording left running ends first
      if (!testsupport::xtest_key(display_.name(), ctrl_r_, true)) return "could not press Right Control";
      if (!overlay_mapped(true, 15s)) {
        testsupport::xtest_key(display_.name(), ctrl_r_, false);
        return "the overlay did not show on the press\n" + log_tail(app.log());
      }
      std::optional<testsupport::SpawnedProcess> player;
      if (with_sound) player.emplace(mic_.play_async(sound));
      pause_for(1500ms);  // the pill's entrance and the first levels
      CpuGroups g{app.process().pid(), cpu_.xserver, cpu_.compositor};
      const auto a = g.read_split();
      const auto t = Clock::now();
      pause_for(std::chrono::seconds(opt_.hud_seconds));
      const auto b = g.read_split();
      const double wall = ms_since(t) / 1000.0;
      for (int i = 0; i < 4; ++i) out[i] = 100.0 * (b[i] - a[i]) / wall;
      // Another key while the hotkey is held cancels the recording.
      testsupport::xtest_key(display_.name(), chord_key, true);
      testsupport::xtest_key(display_.name(), chord_key, false);
      testsupport::xtest_key(display_.name(), ctrl_r_, false);
      if (player) player->stop();
      const bool mapped_still = !overlay_mapped(false, 10s);
      std::printf("  HUD while recording %s, %s: web process %.1f%%, X server %.1f%%, application %.1f%%, "
                  "compositor %.1f%% of a core%s\n",
                  with_sound ? "speech-like sound" : "silence", composited_ ? "with compositor" : "without compositor",
                  out[3], out[1], out[0], out[2], mapped_still ? " (the overlay stayed mapped after the cancel)" : "");
      std::fflush(stdout);
    }
    return std::nullopt;
  }

  static bool run_to_end_ok(const std::vector<std::string>& argv) { return testsupport::run_to_end(argv) == 0; }

  static std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

  bool composited_;
  const Options& opt_;
  fs::path model_;
  BareEngine& bare_;
  const Clip& c5_;
  const Clip* c20_;
  const Clip& c_short_;
  testsupport::VirtualDisplay display_;
  testsupport::VirtualMic mic_;
  testsupport::TempDir dir_;
  CpuGroups cpu_;
  unsigned ctrl_r_ = 0;
  double app_ready_ms_ = NAN;
};

// ---------------------------------------------------------------- the local back end

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// quillora-server with the model in its own folder and a user made
// beforehand: the first transcription 5 s after it answers, then more,
// each through the application's own cloud client. Milliseconds: the first
// and the later ones.
std::optional<std::string> cloud_first(const Options& opt, const fs::path& model, const Clip& clip,
                                       double& first, std::vector<double>& later) {
  testsupport::TempDir data;
  const int port = free_port();
  if (port == 0) return "no free port";
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  const std::string key = "sb_publishable_bench";
  std::string token;
  {
    backend::Options o;
    o.publishable_key = key;
    o.issuer = base_url;
    o.data_dir = data.path();
    o.fast_password_hashing = true;
    o.log_mail = false;
    auto svc = backend::Service::open(o);
    if (!svc) return "the back end's data could not be made: " + svc.error().chain();
    auto user = (*svc)->create_user("bench@example.com", "a long password", "Bench", true);
    if (!user) return "no user: " + user.error().chain();
    token = (*svc)->mint_access_token(*user, std::chrono::hours(1));
  }
  fs::create_directories(data.path() / "models");
  fs::create_symlink(model, data.path() / "models" / ("ggml-" + opt.model + ".bin"));
  const fs::path server = opt.server.empty() ? fs::path(BENCH_SERVER) : opt.server;
  testsupport::TempDir logs;
  testsupport::ChildProcess proc({server.string(), "--port", std::to_string(port), "--data-dir", data.path().string(),
                                  "--key", key},
                                 {{"XDG_DATA_HOME", (data.path() / "xdg").string()}}, logs.path() / "server.log");
  support::HttpClient client;
  // Up as soon as it answers at all.
  const auto started = Clock::now();
  for (;;) {
    if (g_stop) return std::nullopt;
    support::HttpRequest ping;
    ping.method = "GET";
    ping.url = base_url + "/";
    ping.timeout = 1s;
    if (client.send(ping)) break;
    if (!proc.running() || Clock::now() - started > 30s) return "quillora-server did not come up: " + proc.log_text();
    std::this_thread::sleep_for(20ms);
  }
  std::printf("  the back end answers %.0f ms after its start\n", ms_since(started));
  // A user's first cloud dictation comes later than this: the application
  // starts and the user signs in. Five seconds is a quick one.
  if (!pause_for(std::chrono::seconds(opt.cloud_pause))) return std::nullopt;
  const speech::CloudService cloud{speech::transcribe_function_url(base_url), key, [] { return true; },
                                   [token](const support::HttpClient&) -> support::Result<std::string> { return token; }};
  store::Settings settings;
  for (int i = 0; i <= std::max(3, opt.dictations / 2) && !g_stop; ++i) {
    const auto t = Clock::now();
    auto text = speech::cloud_transcribe(clip.samples, client, settings, cloud);
    const double ms = ms_since(t);
    if (!text) return "the back end's transcription failed: " + text.error().chain() + "\n" + proc.log_text();
    std::printf("    cloud transcription %d (%.1f s clip): %.0f ms\n", i + 1, secs(clip.samples), ms);
    std::fflush(stdout);
    if (i == 0) first = ms;
    else later.push_back(ms);
  }
  proc.stop();
  return std::nullopt;
}

// ---------------------------------------------------------------- Sway

// The 5 s dictations on a headless Sway with no X server: the application
// native there, the hotkey through Sway's binding of Right Control to
// `quillora-hotkey press|release`, held on the session's virtual keyboard.
class SwayDesk {
 public:
  SwayDesk(const Options& opt, const fs::path& model, const Clip& c5) : opt_(opt), model_(model), c5_(c5) {}

  std::optional<std::string> run(Figures& f) {
    if (!mic_.ok()) return "no virtual microphone: " + mic_.error();
    if (!mic_.keep_warm()) return "the virtual microphone did not warm up";
    const fs::path app = opt_.app.empty() ? testsupport::quillora_binary() : opt_.app;
    testsupport::AppHome home;
    // The command beside the application; the home's runtime folder is
    // where the application listens.
    const std::string hotkey = "env XDG_RUNTIME_DIR=" + (home.path() / "run").string() + " " +
                               (app.parent_path() / "quillora-hotkey").string();
    testsupport::SwaySession sway({.config_lines = {"bindsym --no-repeat Control_R exec " + hotkey + " press",
                                                    "bindsym --release Control_R exec " + hotkey + " release"}});
    if (!sway.ok()) return "Sway did not start: " + sway.error();
    f.dictated = true;
    prepare_app_home(home, model_, opt_.model, "");
    // The home's runtime folder replaces the compositor's.
    testsupport::EnvChanges env{{"WAYLAND_DISPLAY", (sway.runtime_dir() / sway.socket()).string()},
                                {"DISPLAY", std::nullopt},
                                {"PULSE_SERVER", mic_.environment().at("PULSE_SERVER")}};
    testsupport::AppInstance instance(sway.environment(), home,
                                      {.args = {"--autostart"}, .env = env, .executable = opt_.app});
    auto overlay = instance.page("/overlay.html", 60s);
    if (!overlay) return "the overlay page did not come: " + overlay.error() + "\n" + instance.log();
    const auto installed = (*overlay)->call(
        "window.__bench = { levels: 0 }; await listen('level', () => { window.__bench.levels++; }); return true;");
    if (installed.value("ok", nlohmann::json()) != true) return "could not watch the overlay: " + installed.dump();
    const fs::path peer_log = dir_ / "peer-sway.log";
    testsupport::GtkPeer peer({.entry = true}, testsupport::extra_env(sway.environment()), peer_log);
    if (!peer.wait_ready(30s)) return "the text field did not get the focus: " + peer.log_text();
    FieldWatch field(peer_log);
    settle_app(instance.process().pid());

    auto hold = [&sway](bool down) { return down ? sway.key_down("Control_R") : sway.key_up("Control_R"); };
    double ready_ms = NAN;
    std::printf("  Sway (headless, no X server), language auto\n");
    f.first_dictation = dictate_once(instance, **overlay, field, c5_, mic_, hold, ready_ms);
    std::printf("    first dictation (5 s): release -> text %.0f ms\n", f.first_dictation);
    for (int i = 0; i < opt_.dictations && !g_stop; ++i) {
      const double r2t = dictate_once(instance, **overlay, field, c5_, mic_, hold, ready_ms);
      if (std::isnan(r2t) && !g_stop) ++f.failures;
      add(f.r2t_5, r2t);
      std::printf("    5 s %d: release -> text %.0f ms (the application's log: text ready %.0f ms after release)\n",
                  i + 1, r2t, ready_ms);
      std::fflush(stdout);
    }
    f.timed_out += count_timed_out(instance.log());
    return std::nullopt;
  }

 private:
  const Options& opt_;
  fs::path model_;
  const Clip& c5_;
  testsupport::VirtualMic mic_;
  testsupport::TempDir dir_;
};

// ---------------------------------------------------------------- report

void report(const std::string& title, const Figures& f, const Clip& c5, const Clip* c20, const Clip& c_short,
            int threads) {
  std::printf("\n== %s ==\n", title.c_str());
  for (const auto& [what, v] : {std::pair{"speech-like sound", f.hud_sound}, std::pair{"silence", f.hud_silent}}) {
    if (std::isnan(v[0])) continue;
    std::printf("  HUD while recording, %-17s  web process %5.1f%%  X server %5.1f%%  application %5.1f%%  "
                "compositor %5.1f%%  (of one core)\n",
                what, v[3], v[1], v[0], v[2]);
  }
  const std::string where = " (" + title + ")";
  if (!std::isnan(f.hud_sound[0]))
    goal("HUD while recording, web process + X server < 10% of a core" + where, f.hud_sound[3] + f.hud_sound[1], 10.0);
  if (!std::isnan(f.idle_closed[0]))
    goal("idle, window closed < 1% of a core" + where, f.idle_closed[0] + f.idle_closed[1], 1.0);
  if (!std::isnan(f.idle_open[0]))
    goal("idle, window open < 1% of a core" + where, f.idle_open[0] + f.idle_open[1], 1.0);
  for (const auto& [page, cost] : f.pages) {
    std::printf("  focused main window left alone, page %-10s  %5.2f%% of a core\n", page.c_str(), cost);
    goal("focused idle, page " + page + " < 2% of a core" + where, cost, 2.0);
  }
  if (!f.dictated) return;

  char buf[200];
  print_row("release -> text, 5 s (language detected)", f.r2t_5);
  std::snprintf(buf, sizeof buf, "bare fast pass on its tail (%.1f s, audio_ctx %d, %d threads)", secs(c5.tail),
                speech::fast_audio_ctx(std::max(c5.tail.size(), speech::kMinEngineSamples)), threads);
  print_row(buf, f.fast_tail_5);
  print_row("bare full pass on its tail", f.full_tail_5);
  print_row("bare fast pass on its tail, language detected", f.fast_tail_5_auto);
  if (!f.r2t_lang.empty()) print_row("release -> text, 5 s, language en", f.r2t_lang);
  if (c20) {
    print_row("release -> text, 20 s", f.r2t_20);
    std::snprintf(buf, sizeof buf, "bare fast pass on the whole 20 s clip (batch)");
    print_row(buf, f.batch_20);
    std::snprintf(buf, sizeof buf, "bare fast pass on its tail (%.1f s after %zu cuts)", secs(c20->tail), c20->cuts);
    print_row(buf, f.fast_tail_20);
  }
  if (!f.r2t_busy.empty() || !f.fast_tail_busy.empty()) {
    print_row("release -> text, 5 s, two busy threads", f.r2t_busy);
    print_row("bare fast pass on its tail, two busy threads (the rule's threads)", f.fast_tail_busy);
  }
  std::snprintf(buf, sizeof buf, "release -> text, short (%.1f s of sound), language detected", secs(c_short.samples));
  print_row(buf, f.r2t_short);
  if (!f.r2t_short_lang.empty()) print_row("release -> text, short, language en", f.r2t_short_lang);
  std::snprintf(buf, sizeof buf, "bare fast pass on it, language en (audio_ctx %d)",
                speech::fast_audio_ctx(std::max(c_short.tail.size(), speech::kMinEngineSamples)));
  print_row(buf, f.bare_short);
  print_row("bare fast pass on it, the engine's own detection", f.bare_short_auto);
  if (!f.r2t_short_busy.empty() || !f.bare_short_busy.empty()) {
    print_row("release -> text, short, language detected, two busy threads", f.r2t_short_busy);
    print_row("bare fast pass on it, language en, two busy threads (the rule's threads)", f.bare_short_busy);
  }
  std::printf("  \"[stream] timed out\" lines: %d; failed dictations: %d\n", f.timed_out, f.failures);

  const Stats r5 = stats_of(f.r2t_5), fast = stats_of(f.fast_tail_5);
  if (r5.n && fast.n) {
    goal("5 s median <= 1.2 x fast + 150 ms" + where, r5.median, 1.2 * fast.median + 150);
    goal("5 s p95 <= 1.5 x fast + 300 ms" + where, r5.p95, 1.5 * fast.median + 300);
  }
  const Stats r20 = stats_of(f.r2t_20), batch = stats_of(f.batch_20);
  if (r20.n && batch.n) goal("20 s median <= 0.5 x batch" + where, r20.median, 0.5 * batch.median);
  const Stats busy = stats_of(f.r2t_busy);
  if (busy.n && r5.n) goal("two busy threads median <= 1.6 x idle median" + where, busy.median, 1.6 * r5.median);
  const Stats bare_short = stats_of(f.bare_short);
  if (bare_short.n) {
    const double limit = 1.2 * bare_short.median + 150;
    if (const Stats r = stats_of(f.r2t_short); r.n)
      goal("short, detected: median <= 1.2 x bare (en) + 150 ms" + where, r.median, limit);
    if (const Stats r = stats_of(f.r2t_short_lang); r.n)
      goal("short, language en: median <= 1.2 x bare (en) + 150 ms" + where, r.median, limit);
  }
  goal("\"[stream] timed out\" lines == 0" + where, f.timed_out, 0);
}

int spin() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto busy = [] {
    volatile uint64_t x = 0;
    for (;;) x = x + 1;
  };
  std::thread a(busy), b(busy);
  a.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&]() -> int {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a number\n", a.c_str());
        std::exit(2);
      }
      return std::max(1, std::atoi(argv[++i]));
    };
    if (a == "--spin") return spin();
    if (a == "--quick") {
      opt.dictations = 3;
      opt.idle_seconds = 20;
    } else if (a == "--dictations") {
      opt.dictations = number();
    } else if (a == "--idle-seconds") {
      opt.idle_seconds = number();
    } else if (a == "--threads") {
      opt.threads = number();
    } else if (a == "--cpus") {
      opt.cpus = number();
    } else if (a == "--cloud-pause") {
      opt.cloud_pause = number();
    } else if (a == "--page-seconds") {
      opt.page_seconds = number();
    } else if (a == "--model" && i + 1 < argc && (std::string(argv[i + 1]) == "base" || std::string(argv[i + 1]) == "small")) {
      opt.model = argv[++i];
    } else if (a == "--no-pages") {
      opt.pages = false;
    } else if (a == "--no-cloud") {
      opt.cloud = false;
    } else if (a == "--only-pages") {
      opt.idle = opt.dictate = opt.long_clip = opt.hud = opt.cloud = false;
    } else if (a == "--only-cloud") {
      opt.idle = opt.dictate = opt.long_clip = opt.hud = opt.pages = false;
    } else if (a == "--server" && i + 1 < argc) {
      opt.server = argv[++i];
    } else if (a == "--only-plain") {
      opt.composited = false;
    } else if (a == "--only-composited") {
      opt.plain = false;
    } else if (a == "--no-long") {
      opt.long_clip = false;
    } else if (a == "--no-busy") {
      opt.busy = false;
    } else if (a == "--no-language") {
      opt.language = false;
    } else if (a == "--no-idle") {
      opt.idle = false;
    } else if (a == "--no-hud") {
      opt.hud = false;
    } else if (a == "--no-sway") {
      opt.sway = false;
    } else if (a == "--only-sway") {
      opt.composited = opt.long_clip = opt.busy = opt.language = opt.idle = opt.hud = false;
    } else if (a == "--only-hud") {
      opt.idle = opt.dictate = opt.long_clip = opt.pages = opt.cloud = false;
    } else if (a == "--app" && i + 1 < argc) {
      opt.app = argv[++i];
    } else if (a == "--hud-seconds") {
      opt.hud_seconds = number();
    } else {
      usage();
      return a == "--help" ? 0 : 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  setenv("GGML_NO_BACKTRACE", "1", 1);
  speech::install_log_silencing();

  if (opt.cpus > 0 && !bench::confine_to_cpus(opt.cpus)) {
    std::fprintf(stderr, "cannot run on %d CPUs: we may only use %d\n", opt.cpus, cpus_we_may_use());
    return 2;
  }
  const int cpus = cpus_we_may_use();
  const auto t0 = Clock::now();
  const fs::path model = opt.model == "small" ? testsupport::small_sentence_model() : testsupport::base_sentence_model();
  testsupport::TempDir dir;
  // About 5 s and 20 s of speech (espeak-ng's voice, sentences 0.6 s apart).
  const auto c5 = make_clip(
      "five", {"Please send the quarterly report to the whole team before Friday afternoon, and copy me on it."},
      dir.path());
  // A reply of a few words, as most dictations are.
  const auto c_short = make_clip("short", {"Send it now."}, dir.path());
  std::optional<Clip> c20;
  if (opt.long_clip)
    c20 = make_clip("twenty",
                    {"Good morning everyone, thank you for joining the call today.",
                     "First we will look at the numbers from last week and what changed.",
                     "Then the design team will show the new screens for the settings page.",
                     "After that we talk about the release plan and the open questions.",
                     "Please write down anything you want to bring up at the end."},
                    dir.path());
  if (!c5 || !c_short || (opt.long_clip && !c20)) {
    std::fprintf(stderr, "could not make the speech clips (espeak-ng, sox)\n");
    return 1;
  }
  const int rule_now = speech::engine_threads_now();
  BareEngine bare(model, opt.threads ? opt.threads : rule_now);
  if (!bare.ok()) {
    std::fprintf(stderr, "the model did not load\n");
    return 1;
  }
  std::string said;
  bare.pass(c5->tail, true, "en", &said);  // the first pass of a process costs more
  std::printf("release -> text with the built application and a %s-size model (%s) on %d CPUs\n", opt.model.c_str(),
              model.c_str(), cpus);
  std::printf("the application's thread rule chooses %d threads on this machine now\n", rule_now);
  std::vector<std::pair<std::string, Figures>> results;
  int exit_code = 0;
  double cloud_first_ms = NAN;
  std::vector<double> cloud_later;
  if (opt.cloud && !g_stop) {
    std::printf("\nthe local back end's first transcription after its start\n");
    if (auto e = cloud_first(opt, model, *c5, cloud_first_ms, cloud_later)) {
      std::fprintf(stderr, "%s\n", e->c_str());
      exit_code = 1;
    }
  }
  if (!opt.threads && opt.dictate) {
    // The bare fast pass at each thread count up to the CPUs we have: the
    // best is what the application is held against. A count much slower
    // than the best so far has more threads than free CPUs: more only
    // collapse further.
    double best = INFINITY;
    int best_threads = 1;
    for (int n = 1; n <= std::min(cpus, speech::kMaxEngineThreads) && !g_stop; ++n) {
      bare.set_threads(n);
      std::vector<double> v;
      for (int i = 0; i < 2; ++i) add(v, bare.pass(c5->tail, true, "en"));
      const Stats st = stats_of(v);
      std::printf("  bare fast pass on the 5 s clip's tail, %d threads: median %.0f ms\n", n, st.median);
      std::fflush(stdout);
      if (st.n && st.median < best) best = st.median, best_threads = n;
      if (!st.n || st.median > 1.5 * best) break;
    }
    bare.set_threads(best_threads);
  }
  std::printf("clips: 5 s (%.1f s, tail %.1f s after %zu cuts of the segmenter), short (%.1f s)", secs(c5->samples),
              secs(c5->tail), c5->cuts, secs(c_short->samples));
  if (c20) std::printf(", 20 s (%.1f s, tail %.1f s after %zu cuts)", secs(c20->samples), secs(c20->tail), c20->cuts);
  std::printf("; %d dictations each; bare passes with %d threads; the model says \"%s\"\n", opt.dictations,
              bare.threads(), std::string(support::trim_white_space(said)).c_str());
  std::fflush(stdout);

  for (bool composited : {false, true}) {
    if (g_stop || (composited ? !opt.composited : !opt.plain)) continue;
    Figures f;
    {
      Desk desk(composited, opt, model, bare, *c5, c20 ? &*c20 : nullptr, *c_short);
      if (auto e = desk.run(f)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        exit_code = 1;
      }
    }
    results.emplace_back(composited ? "with compositor (xcompmgr)" : "without compositor", std::move(f));
  }
  const std::string sway_title = "Sway, headless, no X server";
  if (opt.sway && opt.dictate && !g_stop) {
    if (const std::string missing = testsupport::SwaySession::missing_tools(); !missing.empty()) {
      std::printf("\nthe Sway run is left out: this machine lacks %s (scripts/deps installs them)\n", missing.c_str());
    } else {
      Figures f;
      {
        SwayDesk desk(opt, model, *c5);
        if (auto e = desk.run(f)) {
          std::fprintf(stderr, "%s\n", e->c_str());
          exit_code = 1;
        }
      }
      results.emplace_back(sway_title, std::move(f));
    }
  }
  for (const auto& [title, f] : results) report(title, f, *c5, c20 ? &*c20 : nullptr, *c_short, bare.threads());
  if (!std::isnan(cloud_first_ms)) {
    std::printf("\n== the local back end ==\n  first transcription after the start  %8.1f ms\n", cloud_first_ms);
    print_row("later transcriptions", cloud_later);
    const Stats later = stats_of(cloud_later);
    if (later.n) goal("back end's first transcription <= 1.5 x the later ones", cloud_first_ms, 1.5 * later.median);
  }

  // Sway's release -> text against X11's on the same machine, in the same run.
  const Figures* x11 = nullptr;
  const Figures* sway = nullptr;
  for (const auto& [title, f] : results) {
    if (title == "without compositor") x11 = &f;
    if (title == sway_title) sway = &f;
  }
  if (x11 && sway && stats_of(x11->r2t_5).n && stats_of(sway->r2t_5).n) {
    const Stats xs = stats_of(x11->r2t_5), ss = stats_of(sway->r2t_5);
    std::printf("\n== Sway beside X11 (without compositor), release -> text, 5 s ==\n"
                "  X11  median %7.0f ms  p95 %7.0f ms\n  Sway median %7.0f ms  p95 %7.0f ms  (Sway - X11: %+.0f ms)\n",
                xs.median, xs.p95, ss.median, ss.p95, ss.median - xs.median);
    goal("Sway 5 s median <= X11 5 s median (without compositor) + 100 ms", ss.median, xs.median + 100);
  }

  std::printf("\n== against the goals (figure / limit; at most 1.00 meets it) ==\n");
  for (const auto& g : g_goals) {
    if (g.limit == 0) {
      std::printf("  %-70s  %6.0f          %s\n", g.what.c_str(), g.figure, g.figure == 0 ? "met" : "MISSED");
    } else {
      const double r = g.figure / g.limit;
      std::printf("  %-70s  %8.1f / %8.1f = %5.2f  %s\n", g.what.c_str(), g.figure, g.limit, r,
                  r <= 1.0 ? "met" : "MISSED");
    }
  }
  if (bare.abandoned()) std::printf("\n%d bare passes took over a minute and were abandoned\n", bare.abandoned());
  std::printf("\ntook %.0f s%s\n", ms_since(t0) / 1000.0, g_stop ? " (stopped early)" : "");
  return g_stop ? 130 : exit_code;
}
