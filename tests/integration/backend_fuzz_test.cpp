// The back end's request handling under fuzzed input, in process: the
// inputs that once found faults, then a short run of fresh ones (the
// benchmark target backend_fuzz runs for minutes).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "support/request_fuzzer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a raw HTTP/1.1 POST whose Content-Length is computed from the body, so the header matches
// the bytes sent; extra_headers must end in CRLF because it is spliced in before Content-Type.
std::string post(const std::string& target, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\napikey: sb_publishable_fuzz-target-key_0123456789ab\r\n" +
         extra_headers + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Builds a raw request carrying a bearer token and a fixed two-byte body {} that matches its
// Content-Length of 2.
std::string with_bearer(const std::string& method, const std::string& target, const std::string& token) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\napikey: sb_publishable_fuzz-target-key_0123456789ab\r\n" +
         "Authorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}";
}

// Inputs that made the server fail (a 500 carrying the exception's text, or
// a crash), kept so the faults stay fixed.
TEST(BackendFuzz, InputsThatOnceFoundFaults) {
  testsupport::FuzzTarget target;
  // A token header whose alg is a number, not a string; joined with claims and a dummy signature,
  // it still has the three-part shape of a token.
  const std::string b64_alg_number = support::base64url_encode(R"({"alg":1,"typ":"JWT"})");
  // The claims' exp lies far in the future, so a refusal of these tokens cannot come from expiry.
  const std::string claims = support::base64url_encode(R"({"sub":"x","exp":99999999999})");
  // One million opening and one million closing brackets: a 2 MB body.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // Opening braces that are never closed, so the input is deep and truncated at once.
  const std::string small_deep = std::string(3000, '{') ;
  struct Case {
    std::string what;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"alg that is a number", with_bearer("PUT", "/auth/v1/user", b64_alg_number + "." + claims + ".sig")},
      {"alg that is a number, sign-out", with_bearer("POST", "/auth/v1/logout", b64_alg_number + "." + claims + ".x")},
      {"alg that is an array", with_bearer("PUT", "/auth/v1/user",
                                           support::base64url_encode(R"({"alg":["HS256"]})") + "." + claims + ".x")},
      {"alg that is a number, profiles",
       "GET /rest/v1/profiles?id=eq.x HTTP/1.1\r\nHost: x\r\napikey: sb_publishable_fuzz-target-key_0123456789ab\r\n"
       "Authorization: Bearer " + b64_alg_number + "." + claims + ".x\r\n\r\n"},
      {"2 MB of nested brackets", post("/auth/v1/signup", deep)},
      {"nested brackets under a member", post("/auth/v1/token?grant_type=password",
                                              R"({"email":"a@b.co","password":)" + std::string(5000, '[') +
                                                  std::string(5000, ']') + "}")},
      {"unclosed objects", post("/auth/v1/verify", small_deep)},
      {"huge length, no body", post("/auth/v1/signup", "").replace(
                                   post("/auth/v1/signup", "").find("Content-Length: 0"), 17,
                                   "Content-Length: 99999999999999999999")},
      {"chunked sign-up", "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\n[[[[[\r\n0\r\n\r\n"},
  };
  // And the inputs the fuzzer found, as it wrote them.
  std::vector<Case> found;
  // Each file under the regressions directory holds one raw request as the fuzzer wrote it, and
  // its file name labels any failure.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/integration/backend_fuzz_regressions")) {
    found.push_back({entry.path().filename().string(), testsupport::read_all(entry.path())});
  }
  // This guards against an empty directory, which would let the loop below pass with nothing
  // checked.
  ASSERT_GE(found.size(), 4u);
  for (const auto& c : found) {
    const std::string answer = target.answer(c.input);
    // fault_in_answer gives nullopt when it sees no fault in the answer; printable renders the raw
    // answer for the failure message.
    EXPECT_EQ(testsupport::fault_in_answer(answer), std::nullopt) << c.what << ": " << testsupport::printable(answer);
    // Every stored fuzzer input must be refused at authentication with a 401, not merely answered.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << c.what << ": " << testsupport::printable(answer);
  }
  for (const auto& c : cases) {
    const std::string answer = target.answer(c.input);
    // The hand-written cases only have to be answered, without a fault; their statuses are not
    // pinned.
    EXPECT_EQ(testsupport::fault_in_answer(answer), std::nullopt) << c.what << ": " << testsupport::printable(answer);
    EXPECT_FALSE(answer.empty()) << c.what;
  }
  // And the server still answers.
  EXPECT_TRUE(target.answer(target.seeds().front()).starts_with("HTTP/1.1 200"));
}

// A bounded run of fresh inputs from a fixed seed.
TEST(BackendFuzz, ShortRun) {
  testsupport::FuzzTarget target;
  // The seeds are replayed first, and each must get a non-empty answer with no fault.
  for (const auto& seed : target.seeds()) {
    const std::string answer = target.answer(seed);
    EXPECT_EQ(testsupport::fault_in_answer(answer), std::nullopt) << testsupport::printable(seed);
    EXPECT_FALSE(answer.empty()) << testsupport::printable(seed);
  }
  // Faults are collected rather than asserted inside the callback, then each is reported with its
  // input after the run.
  std::vector<testsupport::FuzzFault> faults;
  // The fixed seed makes the generated inputs start the same way on each run; 4s and 20000 bound
  // the run.
  const size_t runs = testsupport::fuzz_requests(target, 20261214, 4s, 20000,
                                                 [&](const testsupport::FuzzFault& f) { faults.push_back(f); });
  // More than 500 inputs must have run, so a stalled or slow target cannot pass by doing little.
  EXPECT_GT(runs, 500u);
  for (const auto& f : faults) ADD_FAILURE() << f.reason << " for " << testsupport::printable(f.input);
}

}  // namespace
