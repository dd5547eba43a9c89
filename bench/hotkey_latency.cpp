// A compositor binding's hotkey command, from its exec to the running
// copy's recording state, with the built application native on a headless
// Sway (no X server), the hotkey route of the compositor's bindings:
//   quillora-hotkey press, exec -> the command taken (the client's exit)
//   quillora-hotkey press, exec -> the recording state (the overlay page's
//     "listening", stamped in the page)
//   Right Control on Sway's keyboard, bound to quillora-hotkey press
//     -> the recording state (Sway's own exec included)
//   quillora --hotkey press (the application binary), exec -> the recording
//     state, beside them
// Each press is released 250 ms later (a tap, shorter than the shortest
// dictation: nothing is transcribed) and
// the next comes a second after. Prints medians and p95 against the goals
// (20 ms median, 50 ms p95).
//
// Run: build/<dir>/bench/bench_hotkey [rounds] [--cpus N]
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_confine.hpp"
#include "stats.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// Wall-clock milliseconds, the clock the page's stamps are on.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs argv with this process's environment and XDG_RUNTIME_DIR = `run`;
// the exit status, and the time to it in `took_ms`.
int run_program(const std::vector<std::string>& argv, const std::string& run, double* took_ms) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env_strings.emplace_back(*e);
  env_strings.push_back("XDG_RUNTIME_DIR=" + run);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const double t0 = wall_ms();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  *took_ms = wall_ms() - t0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using bench::Stats;
using bench::stats_of;

void row(const char* what, const std::vector<double>& v, double goal_median = 0, double goal_p95 = 0) {
  const Stats s = stats_of(v);
  std::printf("  %-58s n %3zu  median %8.2f ms  p95 %8.2f ms", what, s.n, s.median, s.p95);
  if (goal_median > 0) {
    std::printf("  median/%.0f %.2f  p95/%.0f %.2f  %s", goal_median, s.median / goal_median, goal_p95,
                s.p95 / goal_p95, s.median <= goal_median && s.p95 <= goal_p95 ? "met" : "MISSED");
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  int cpus = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      cpus = std::atoi(argv[++i]);
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  if (cpus > 0 && !bench::confine_to_cpus(cpus)) {
    std::fprintf(stderr, "cannot run on %d CPUs\n", cpus);
    return 1;
  }
  if (const std::string missing = testsupport::SwaySession::missing_tools(); !missing.empty()) {
    std::fprintf(stderr, "a headless Sway needs %s (scripts/deps installs them)\n", missing.c_str());
    return 1;
  }
  testsupport::VirtualMic mic;
  if (!mic.ok() || !mic.keep_warm()) {
    std::fprintf(stderr, "no virtual microphone: %s\n", mic.error().c_str());
    return 1;
  }
  testsupport::AppHome home;
  store::Settings settings;
  settings.onboarded = true;
  settings.hotkey = store::Hotkey::RightControl;
  settings.stt_provider = store::SttProvider::Local;
  (void)store::write_settings_file(home.data_dir() / "settings.json", settings);
  const std::string run = (home.path() / "run").string();
  const std::string client = testsupport::hotkey_binary().string();
  const std::string app_binary = testsupport::quillora_binary().string();
  testsupport::SwaySession sway(
      {.config_lines = {"bindsym --no-repeat Control_R exec env XDG_RUNTIME_DIR=" + run + " " + client + " press",
                        "bindsym --release Control_R exec env XDG_RUNTIME_DIR=" + run + " " + client + " release"}});
  if (!sway.ok()) {
    std::fprintf(stderr, "Sway did not start: %s\n", sway.error().c_str());
    return 1;
  }
  testsupport::EnvChanges env{{"WAYLAND_DISPLAY", (sway.runtime_dir() / sway.socket()).string()},
                              {"DISPLAY", std::nullopt},
                              {"PULSE_SERVER", mic.environment().at("PULSE_SERVER")}};
  testsupport::AppInstance app(sway.environment(), home, {.args = {"--autostart"}, .env = env});
  auto overlay = app.page("/overlay.html", 60s);
  if (!overlay) {
    std::fprintf(stderr, "the overlay page did not come: %s\n%s", overlay.error().c_str(), app.log().c_str());
    return 1;
  }
  const auto installed = (*overlay)->call(
      "window.__bench = { listening: [], hidden: 0 };"
      "await listen('hud', (p) => { const s = p && p.state;"
      "  if (s === 'listening') window.__bench.listening.push(performance.timeOrigin + performance.now());"
      "  else if (s === 'hidden' || s === 'error' || s === 'done') window.__bench.hidden++; });"
      "return true;");
  if (installed.value("ok", nlohmann::json()) != true) {
    std::fprintf(stderr, "could not watch the overlay: %s\n", installed.dump().c_str());
    return 1;
  }
  auto bench_state = [&] {
    auto v = (*overlay)->evaluate("window.__bench");
    return v ? *v : nlohmann::json::object();
  };
  // The route must be the bindings'.
  const auto route = (*overlay)->call("return await invoke('get_hotkey_route');").value("ok", nlohmann::json());
  if (route.value("route", "") != "command") {
    std::fprintf(stderr, "the hotkey route is %s, not the bindings'\n%s", route.dump().c_str(), app.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // start-up and preload settle

  // One press -> recording state -> release; the figures of the press.
  auto one = [&](const std::function<bool()>& press, const std::function<bool()>& release, double* to_state,
                 double* to_exit) {
    const auto before = bench_state();
    const size_t had = before.value("listening", nlohmann::json::array()).size();
    const int hidden = before.value("hidden", 0);
    const double t0 = wall_ms();
    double exit_ms = NAN;
    if (!press()) return false;
    exit_ms = wall_ms() - t0;
    nlohmann::json now;
    const bool got = testsupport::eventually(
        [&] {
          now = bench_state();
          return now.value("listening", nlohmann::json::array()).size() > had;
        },
        10s, 2ms);
    if (!got) {
      std::fprintf(stderr, "no recording state after the press\n");
      release();
      return false;
    }
    *to_state = now["listening"][had].get<double>() - t0;
    if (to_exit) *to_exit = exit_ms;
    std::this_thread::sleep_for(250ms);
    release();
    testsupport::eventually([&] { return bench_state().value("hidden", 0) > hidden; }, 10s, 5ms);
    std::this_thread::sleep_for(1s);  // no double tap
    return true;
  };

  std::vector<double> client_state, client_exit, key_state, app_state, app_exit;
  double took = 0;
  std::printf("hotkey command latency on a headless Sway, %d rounds%s\n", rounds,
              cpus > 0 ? (" on " + std::to_string(cpus) + " CPUs").c_str() : "");
  for (int i = 0; i < rounds; ++i) {
    double s = NAN, e = NAN;
    if (one([&] { return run_program({client, "press"}, run, &took) == 0; },
            [&] { return run_program({client, "release"}, run, &took) == 0; }, &s, &e)) {
      client_state.push_back(s);
      client_exit.push_back(e);
    }
  }
  for (int i = 0; i < rounds; ++i) {
    double s = NAN;
    if (one([&] { return sway.key_down("Control_R"); }, [&] { return sway.key_up("Control_R"); }, &s, nullptr))
      key_state.push_back(s);
  }
  for (int i = 0; i < std::max(3, rounds / 5); ++i) {
    double s = NAN, e = NAN;
    if (one([&] { return run_program({app_binary, "--hotkey", "press"}, run, &took) == 0; },
            [&] { return run_program({client, "release"}, run, &took) == 0; }, &s, &e)) {
      app_state.push_back(s);
      app_exit.push_back(e);
    }
  }
  row("quillora-hotkey press: exec -> command taken (its exit)", client_exit);
  row("quillora-hotkey press: exec -> recording state", client_state, 20, 50);
  row("Right Control on Sway, bound to it: key -> recording state", key_state, 20, 50);
  row("quillora --hotkey press: exec -> command taken (its exit)", app_exit);
  row("quillora --hotkey press: exec -> recording state", app_state);
  const Stats fast = stats_of(client_state), slow = stats_of(app_state);
  if (fast.n && slow.n) std::printf("  the application binary takes %.0f x as long\n", slow.median / fast.median);
  std::fflush(stdout);
  // Normal return: the application, Sway and the sound server end with their owners.
  return client_state.empty() ? 1 : 0;
}
