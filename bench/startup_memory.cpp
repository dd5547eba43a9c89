// Start-up time and memory of Quillora beside a bare WebKitGTK window.
//
// Time: from the exec to every page of the program loaded (its document
// complete, module scripts run), seen through the remote inspector (both
// programs run with it, so its cost is on both sides).
// Memory: RSS and PSS summed over the process and every process it started
// (the web and network processes), 2 s after the pages loaded.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/app_instance.hpp"
#include "support/display.hpp"
#include "support/inspector.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run's results: milliseconds from spawn to all pages loaded, summed RSS and PSS in MiB, and
// how many processes were summed.
struct Figures {
  double start_ms = 0;
  double rss_mb = 0;
  double pss_mb = 0;
  int processes = 0;
};

// Maps every pid under /proc to its parent pid; entries that are not numeric (self, sys, ...) give
// atoi 0 and are skipped.
std::map<int, int> parent_of_all() {
  std::map<int, int> parents;
  DIR* proc = opendir("/proc");
  if (!proc) return parents;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
    // end; skipping ") " leaves the state letter, then the parent pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parents[pid] = ppid;
  }
  closedir(proc);
  return parents;
}

// kB of one field of smaps_rollup.
long rollup_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  // Reads one token per line as the key; getline then drops the value and unit of lines that do
  // not match.
  while (in >> key) {
    if (key == field + ":") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  // Also 0 when the file could not be opened, for example when the process has already exited.
  return 0;
}

// Walks the process tree breadth first: tree grows while it is scanned, so an index is used. With
// root 100, children 101 and 102, and 103 under 102, tree ends as 100, 101, 102, 103 and processes
// is 4.
void measure_memory(int root, Figures& f) {
  const auto parents = parent_of_all();
  std::vector<int> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  long rss = 0, pss = 0;
  for (int pid : tree) {
    rss += rollup_kb(pid, "Rss");
    pss += rollup_kb(pid, "Pss");
  }
  // smaps_rollup reports kB, so dividing by 1024 gives MiB.
  f.rss_mb = rss / 1024.0;
  f.pss_mb = pss / 1024.0;
  f.processes = static_cast<int>(tree.size());
}

// Waits until a page is listed at each address (pages start at about:blank)
// and each has finished loading.
bool wait_loaded(int port, const std::vector<std::string>& urls, Clock::time_point until) {
  while (Clock::now() < until) {
    const auto targets = testsupport::inspector_targets(port);
    const bool listed = std::ranges::all_of(urls, [&](const std::string& url) {
      // A page counts as listed when some target's URL contains the wanted address, so a page
      // still at about:blank does not match.
      return std::ranges::any_of(targets, [&](const auto& t) { return t.url.find(url) != std::string::npos; });
    });
    if (listed) {
      for (const auto& url : urls) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // Each page's connect gets only what remains of the shared deadline, so the whole wait
        // stays within one limit.
        if (!testsupport::PageInspector::connect(port, url, left)) return false;
      }
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Each run gets a fresh home; its variables override the display's, and a free port serves the
// inspector so runs do not clash.
std::optional<Figures> run_once(const testsupport::VirtualDisplay& desk, const std::vector<std::string>& argv,
                                const std::vector<std::string>& pages) {
  testsupport::AppHome home;
  testsupport::EnvChanges env = desk.environment();
  for (const auto& [k, v] : home.environment()) env[k] = v;
  const int port = testsupport::free_port();
  env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(port);
  // Taken before the child is spawned, so start_ms includes the exec itself.
  const auto t0 = Clock::now();
  testsupport::ChildProcess p(argv, env, home.path() / "log.txt");
  if (!wait_loaded(port, pages, t0 + 60s)) {
    std::fprintf(stderr, "%s did not load: %s\n", argv[0].c_str(), p.log_text().c_str());
    return std::nullopt;
  }
  Figures f;
  f.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(2s);
  // Measured before stop, while the child and its web and network processes still exist.
  measure_memory(p.pid(), f);
  p.stop();
  return f;
}

// For even sizes this takes the upper middle: 1, 2, 3, 4 gives 3; empty gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 3 rounds; a zero, negative or non-numeric argument still gives 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testsupport::VirtualDisplay desk;
  if (!desk.ok()) {
    std::fprintf(stderr, "no display: %s\n", desk.error().c_str());
    return 1;
  }
  std::map<std::string, std::vector<Figures>> results;
  for (int i = 0; i < rounds; ++i) {
    // The two programs alternate within each round, so drift over time affects both alike; a
    // failed load drops that run only.
    if (auto f = run_once(desk, {BARE_WEBVIEW}, {"http://localhost/"})) results["bare"].push_back(*f);
    if (auto f = run_once(desk, {testsupport::quillora_binary().string()},
                          {"quillora://localhost/index.html", "quillora://localhost/overlay.html"})) {
      results["quillora"].push_back(*f);
    }
  }
  // Takes the median of one field, chosen by a pointer to member, over all successful runs of one
  // program.
  auto pick = [&](const std::string& who, double Figures::*field) {
    std::vector<double> v;
    for (const auto& f : results[who]) v.push_back(f.*field);
    return median(v);
  };
  // Without at least one successful run of each program there is nothing to compare.
  if (results["bare"].empty() || results["quillora"].empty()) return 1;
  std::printf("start-up and memory, median of %d rounds (Xvfb, no window manager)\n", rounds);
  std::printf("%-34s %12s %12s %8s\n", "", "bare WebKit", "Quillora", "ratio");
  const std::pair<const char*, double Figures::*> rows[] = {
      {"exec -> pages loaded (ms)", &Figures::start_ms},
      {"RSS, process + web processes (MB)", &Figures::rss_mb},
      {"PSS, process + web processes (MB)", &Figures::pss_mb},
  };
  for (const auto& [name, field] : rows) {
    const double b = pick("bare", field), q = pick("quillora", field);
    // Ratio is Quillora over bare, printed as 0 when the bare value is 0.
    std::printf("%-34s %12.1f %12.1f %8.2f\n", name, b, q, b > 0 ? q / b : 0);
  }
  // Process counts come from the first successful run of each program only.
  std::printf("%-34s %12d %12d\n", "processes", results["bare"].front().processes,
              results["quillora"].front().processes);
  std::printf("pages: bare 1 (empty), Quillora 2 (index.html, overlay.html)\n");
  std::fflush(stdout);
  return 0;
}
