#pragma once
// Keeps a benchmark (and so everything it starts) on a few CPUs, as on a
// smaller machine.
#include <sched.h>

namespace bench {

// Keeps this process on the first `n` CPUs it may run on. False when there
// are fewer.
inline bool confine_to_cpus(int n) {
  cpu_set_t set, kept;
  CPU_ZERO(&kept);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  return taken == n && sched_setaffinity(0, sizeof kept, &kept) == 0;
}

}  // namespace bench
