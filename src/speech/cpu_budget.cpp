#include "speech/cpu_budget.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace speech {

int engine_threads_for(const CpuBudget& b) {
  if (b.cpus <= 0 && b.cores <= 0 && !b.quota) return 4;
  int usable = b.cpus > 0 ? b.cpus : b.cores;
  if (b.quota) usable = std::min(usable > 0 ? usable : kMaxEngineThreads, static_cast<int>(std::floor(*b.quota)));
  // No CPU is held back on an idle machine: the desktop's own bursts (the
  // pill, the sound server) cost a pass little, while a CPU held back cost a
  // quarter of the engine on four (small, 5 s: 3.0 s to the text with three
  // threads where a bare pass takes 2.0 s with four).
  int threads = usable - std::max(0, b.busy);
  if (b.cores > 0) threads = std::min(threads, b.cores);
  // Never more threads than free CPUs: the workers spin at each of a pass's
  // barriers, so one that waits for a CPU holds every other one up. On 2 CPUs
  // beside one busy program a 5 s pass took 12.9 s with two threads and 2.4 s
  // with one.
  return std::clamp(threads, 1, kMaxEngineThreads);
}

namespace {

std::optional<int64_t> whole_number(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> parse_cpu_max(std::string_view text) {
  text = trimmed(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  const auto period = whole_number(trimmed(text.substr(space + 1)));
  if (!period || *period <= 0 || quota == "max") return std::nullopt;
  const auto q = whole_number(quota);
  if (!q || *q <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*period);
}

std::optional<std::string> cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.starts_with("0::/")) return std::string(trimmed(line.substr(3)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::vector<CpuTicks> parse_proc_stat(std::string_view text) {
  std::vector<CpuTicks> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // "cpu" alone is the sum; "cpuN" are the CPUs.
    if (line.size() < 4 || !line.starts_with("cpu") || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream fields(line.substr(3));
    CpuTicks t;
    if (!(fields >> t.cpu)) continue;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    if (n < 4) continue;
    for (int i = 0; i < n; ++i) t.total += v[i];
    t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
    out.push_back(t);
  }
  return out;
}

int busy_cpus_between(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after,
                      const std::vector<int>& ours, double own_seconds, double wall_seconds, double ticks_per_second) {
  if (wall_seconds <= 0 || ticks_per_second <= 0) return 0;
  const std::set<int> mine(ours.begin(), ours.end());
  double busy_ticks = 0;
  for (const CpuTicks& a : after) {
    if (!mine.empty() && !mine.count(a.cpu)) continue;
    const auto b = std::find_if(before.begin(), before.end(), [&](const CpuTicks& t) { return t.cpu == a.cpu; });
    if (b == before.end() || a.busy < b->busy) continue;  // a CPU that came online meanwhile
    busy_ticks += static_cast<double>(a.busy - b->busy);
  }
  const double others = (busy_ticks / ticks_per_second - std::max(0.0, own_seconds)) / wall_seconds;
  return std::max(0, static_cast<int>(std::floor(others + 0.2)));
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<int> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// Distinct (package, core) pairs among `cpus`; 0 when there are none.
int physical_cores(const std::vector<int>& cpus) {
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu : cpus) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string core(trimmed(read_file(dir + "core_id")));
    const std::string package(trimmed(read_file(dir + "physical_package_id")));
    if (core.empty()) core = "cpu" + std::to_string(cpu);  // no topology: count it as a core
    cores.emplace(package, core);
  }
  return static_cast<int>(cores.size());
}

std::optional<double> cgroup_quota() {
  const auto path = cgroup_v2_path(read_file("/proc/self/cgroup"));
  if (!path) return std::nullopt;
  return parse_cpu_max(read_file("/sys/fs/cgroup" + (*path == "/" ? std::string() : *path) + "/cpu.max"));
}

struct LoadSample {
  std::chrono::steady_clock::time_point at;
  std::vector<CpuTicks> ticks;
  double own_seconds = 0;
};

LoadSample sample_load() {
  LoadSample s;
  timespec own{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
  s.own_seconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
  s.ticks = parse_proc_stat(read_file("/proc/stat"));
  s.at = std::chrono::steady_clock::now();
  return s;
}

// /proc/stat counts in 10 ms ticks: a shorter window says little.
constexpr auto kSampleWindow = std::chrono::milliseconds(40);
// A sample older than this says nothing about the moment.
constexpr auto kSampleFresh = std::chrono::seconds(2);

}  // namespace

int engine_threads_now() {
  static std::mutex lock;
  static std::optional<LoadSample> last;
  const std::vector<int> cpus = affinity_cpus();
  CpuBudget b;
  b.cpus = static_cast<int>(cpus.size());
  b.cores = physical_cores(cpus);
  b.quota = cgroup_quota();

  std::lock_guard lk(lock);
  const auto now = std::chrono::steady_clock::now();
  if (!last || now - last->at > kSampleFresh) {
    last = sample_load();
    std::this_thread::sleep_for(kSampleWindow);
  } else if (now - last->at < kSampleWindow) {
    std::this_thread::sleep_for(kSampleWindow - (now - last->at));
  }
  LoadSample current = sample_load();
  const double wall = std::chrono::duration<double>(current.at - last->at).count();
  const long hz = sysconf(_SC_CLK_TCK);
  b.busy = busy_cpus_between(last->ticks, current.ticks, cpus, current.own_seconds - last->own_seconds, wall,
                             hz > 0 ? static_cast<double>(hz) : 100.0);
  last = std::move(current);
  return engine_threads_for(b);
}

}  // namespace speech
