#pragma once
// In-process fuzzing of the back end's request handling: a server with every
// route (a stand-in transcriber included) answers requests given as bytes,
// without sockets, so many thousands of requests a second can be tried.
// Inputs grow from well-formed seeds by structure-aware mutations (JSON
// bodies, tokens, headers, queries, multipart audio) and plain byte edits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class FuzzTarget {
 public:
  FuzzTarget();
  ~FuzzTarget();

  // The bytes the server writes back for `request`.
  std::string answer(std::string_view request);
  // Well-formed requests to every route, with a valid key and token.
  const std::vector<std::string>& seeds() const { return seeds_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> seeds_;
};

// What is wrong with an answer, if anything: a 5xx status, a library's
// exception header, or text that is not an HTTP answer. Empty answers are
// allowed (the server may close without one).
std::optional<std::string> fault_in_answer(std::string_view answer);

// One mutation of `input`; `corpus` supplies material for splices.
std::string mutate(const std::string& input, std::mt19937_64& rng, const std::vector<std::string>& corpus);

struct FuzzFault {
  std::string input;
  std::string reason;
};

// Runs until `budget` or `max_runs` is spent; every faulting input is passed
// to `on_fault` (and run again no further). Returns the number of runs.
size_t fuzz_requests(FuzzTarget& target, uint64_t seed, std::chrono::milliseconds budget, size_t max_runs,
                     const std::function<void(const FuzzFault&)>& on_fault);

// `text` with control and non-ASCII bytes escaped, for messages.
std::string printable(std::string_view text, size_t max = 400);

}  // namespace testsupport
