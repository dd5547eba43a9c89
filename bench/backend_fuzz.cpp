// Fuzzes the back end's request handling in process: structure-aware
// mutations of well-formed requests to every route, answered without sockets.
// Every input whose answer is a fault (a 5xx, an exception's text, no HTTP)
// is written to the fault folder; after a crash, last-seed.txt there names the
// seed of the round that crashed. Prints runs per second and the faults found.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/request_fuzzer.hpp"

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 180;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10)
                                 : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::filesystem::path dir = argc > 3 ? argv[3] : "backend-fuzz-faults";
  std::filesystem::create_directories(dir);

  testsupport::FuzzTarget target;
  size_t faults = 0, total = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // Rounds of a second, each with its own seed, so that the input of a crash
  // can be found again: its round's seed is in last-seed.txt.
  for (uint64_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
    std::ofstream(dir / "last-seed.txt") << seed + round << "\n";
    total += testsupport::fuzz_requests(target, seed + round, std::chrono::seconds(1), SIZE_MAX,
                                        [&](const testsupport::FuzzFault& f) {
                                          const auto file = dir / ("fault-" + std::to_string(++faults) + ".http");
                                          std::ofstream(file, std::ios::binary) << f.input;
                                          std::cout << f.reason << ": " << file.string() << "\n";
                                        });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "seed " << seed << ": " << total << " requests in " << secs << " s (" << total / secs
            << " a second), " << faults << " faults\n";
  return faults == 0 ? 0 : 1;
}
