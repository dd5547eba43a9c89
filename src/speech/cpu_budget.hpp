#pragma once
// How many engine threads a pass may use on this machine at this moment.
// The engine's workers spin a moment at each barrier before they sleep: a
// pass with more threads than free CPUs does not slow down in proportion, it
// collapses (4 threads on 4 CPUs beside two busy ones: 4x). So each pass
// counts the CPUs it may run on (affinity, the cgroup's CPU quota), takes
// away the CPUs that other programs keep busy right now, and uses the rest.
//
// The rule and the readers of /proc and /sys contents are pure and checked
// on their own; engine_threads_now reads the files and samples the load.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

// The most threads a pass ever gets.
inline constexpr int kMaxEngineThreads = 8;

// What the rule is told about the machine.
struct CpuBudget {
  int cpus = 0;                  // CPUs in our affinity set (0: unknown)
  int cores = 0;                 // physical cores among them (0: unknown)
  std::optional<double> quota;   // the cgroup's CPU limit in CPUs (none: no limit)
  int busy = 0;                  // CPUs of our set that other programs keep busy
};

// The rule: the free CPUs of our set (within the quota), no more than its
// physical cores (a second hardware thread of a core adds little to a pass
// and is where the display server and the HUD run), 1 to kMaxEngineThreads.
// Nothing known gives 4.
int engine_threads_for(const CpuBudget& budget);

// The CPU limit of a cgroup v2 `cpu.max` ("<quota> <period>" in
// microseconds, or "max <period>"): quota / period CPUs, or none when there
// is no limit or the text is not of that form.
std::optional<double> parse_cpu_max(std::string_view text);

// The cgroup v2 path ("/user.slice/...") in /proc/self/cgroup's text (the
// line "0::<path>"), or none (cgroup v1 only, or nothing readable).
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The per-CPU lines of /proc/stat: for each "cpuN" line, its busy and its
// total time in clock ticks (idle and iowait are the not-busy part).
struct CpuTicks {
  int cpu = -1;
  uint64_t busy = 0, total = 0;
};
std::vector<CpuTicks> parse_proc_stat(std::string_view text);

// The CPUs other programs kept busy between two /proc/stat readings, on the
// CPUs of `ours`: all busy time on them less `own_seconds` (the CPU time our
// own process used meanwhile), over `wall_seconds`, counted as whole CPUs
// from 0.8 of one up (a thread that hardly ever sleeps). Less is left to
// share: the engine's workers sleep at a barrier after a short spin, so a
// desktop that wakes now and then slows a pass a little, where giving up a
// whole thread for it would halve a pass on a small machine.
int busy_cpus_between(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after,
                      const std::vector<int>& ours, double own_seconds, double wall_seconds, double ticks_per_second);

// The rule on this machine now: reads the affinity set, the quota and a
// short sample of the load (about 40 ms, less when the last sample is
// recent). Blocks; called on the thread about to run a pass.
int engine_threads_now();

}  // namespace speech
