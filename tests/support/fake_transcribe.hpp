#pragma once
// A stand-in for the back end's `transcribe` function: checks the `apikey`
// header and the bearer token, reads the multipart WAV and language code, and
// answers from a script (transcripts, error statuses, delays, bodies cut off
// half-way). It mounts on any cpp-httplib server (mount) or answers through a
// plain handler (handle), so it can share one server with the auth fake.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testsupport {

struct TranscribeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
  bool cut_off = false;                // announce the whole body, send half, close
  std::string content_type = "application/json";

  // 200 with {"transcript": text}.
  static TranscribeAnswer transcript(const std::string& text);
};

// One request as the function saw it.
struct ReceivedClip {
  std::string apikey;
  std::string authorization;
  std::string content_type;             // of the whole request
  std::vector<std::string> part_names;  // in the order sent (mount only)
  std::string file_name;
  std::string file_content_type;
  std::string wav;
  std::string language_code;
  bool has_language_code = false;

  size_t samples() const { return wav.size() >= 44 ? (wav.size() - 44) / 2 : 0; }
  // Sample i of the WAV as a signed 16-bit value.
  int16_t sample(size_t i) const;
};

class FakeTranscribe {
 public:
  FakeTranscribe(std::string apikey, std::string token);

  // Checks the headers with these instead of comparing them with the key and
  // token given above (for example the auth fake's apikey_ok and
  // bearer_user, when both fakes share one server).
  void set_checks(std::function<bool(const httplib::Request&)> apikey_ok,
                  std::function<bool(const httplib::Request&)> bearer_ok);

  // POST (and HEAD, for the warm-up) at `path`.
  void mount(httplib::Server& server, const std::string& path = "/functions/v1/transcribe");
  // The POST handler for servers that take plain handlers.
  void handle(const httplib::Request& req, httplib::Response& res);

  // The next `times` accepted requests get `answer` (in order of arrival).
  void script(TranscribeAnswer answer, int times = 1);
  // Answers accepted requests that no script covers (default: "heard <n>
  // samples").
  void set_responder(std::function<TranscribeAnswer(const ReceivedClip&)> responder);

  std::vector<ReceivedClip> clips() const;
  size_t head_requests() const;
  // The largest number of POSTs being answered at the same moment.
  size_t max_in_flight() const;

 private:
  struct Verdict {
    bool apikey_ok = false;
    bool bearer_ok = false;
  };
  Verdict check(const httplib::Request& req) const;
  void answer(ReceivedClip clip, Verdict verdict, httplib::Response& res);

  const std::string apikey_;
  const std::string token_;
  mutable std::mutex lock_;
  std::deque<std::pair<TranscribeAnswer, int>> scripts_;
  std::function<TranscribeAnswer(const ReceivedClip&)> responder_;
  std::function<bool(const httplib::Request&)> apikey_check_;
  std::function<bool(const httplib::Request&)> bearer_check_;
  std::vector<ReceivedClip> clips_;
  size_t heads_ = 0;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
};

// A cpp-httplib server of its own on an ephemeral 127.0.0.1 port.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Starts listening (once); "http://127.0.0.1:<port>".
  std::string base_url();
  int port();

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace testsupport
