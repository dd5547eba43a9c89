/*
 * Fakes a transcription endpoint. mount() registers a streaming POST handler that gathers the
 * multipart parts into a ReceivedClip, an OPTIONS route that returns 204, and a GET route that
 * returns 405 and counts HEAD requests. handle() builds the same clip from a request that is
 * already parsed. Both pass the clip and check()'s verdict to answer(). answer() records the clip,
 * tracks how many requests overlap, and picks a reply in a fixed order: key, then token, then clip
 * shape, then the front script, then the responder.
 */
#include "support/fake_transcribe.hpp"

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {

TranscribeAnswer TranscribeAnswer::transcript(const std::string& text) {
  return TranscribeAnswer{200, nlohmann::json{{"transcript", text}}.dump()};
}

int16_t ReceivedClip::sample(size_t i) const {
  // Samples are read after 44 header bytes, two bytes each, low byte first: the bytes 0x34 then
  // 0x12 give 0x1234.
  const size_t p = 44 + 2 * i;
  return static_cast<int16_t>(static_cast<uint8_t>(wav[p]) | (static_cast<uint8_t>(wav[p + 1]) << 8));
}

FakeTranscribe::FakeTranscribe(std::string apikey, std::string token)
    : apikey_(std::move(apikey)), token_(std::move(token)) {
  // The default reply reports the sample count, so tests can see how much audio arrived.
  responder_ = [](const ReceivedClip& c) {
    return TranscribeAnswer::transcript("heard " + std::to_string(c.samples()) + " samples");
  };
}

void FakeTranscribe::set_checks(std::function<bool(const httplib::Request&)> apikey_ok,
                                std::function<bool(const httplib::Request&)> bearer_ok) {
  std::lock_guard lk(lock_);
  apikey_check_ = std::move(apikey_ok);
  bearer_check_ = std::move(bearer_ok);
}

FakeTranscribe::Verdict FakeTranscribe::check(const httplib::Request& req) const {
  std::lock_guard lk(lock_);
  Verdict v;
  // A check function that has been set replaces the comparison with the fixed apikey or token.
  v.apikey_ok = apikey_check_ ? apikey_check_(req) : req.get_header_value("apikey") == apikey_;
  v.bearer_ok = bearer_check_ ? bearer_check_(req) : req.get_header_value("Authorization") == "Bearer " + token_;
  return v;
}

void FakeTranscribe::mount(httplib::Server& server, const std::string& path) {
  server.Post(path, [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    ReceivedClip clip;
    clip.apikey = req.get_header_value("apikey");
    clip.authorization = req.get_header_value("Authorization");
    clip.content_type = req.get_header_value("Content-Type");
    if (req.is_multipart_form_data()) {
      std::string current;
      reader(
          [&](const httplib::MultipartFormData& part) {
            current = part.name;
            clip.part_names.push_back(part.name);
            if (part.name == "file") {
              clip.file_name = part.filename;
              clip.file_content_type = part.content_type;
            } else if (part.name == "language_code") {
              clip.has_language_code = true;
            }
            return true;
          },
          [&](const char* data, size_t len) {
            if (current == "file") clip.wav.append(data, len);
            if (current == "language_code") clip.language_code.append(data, len);
            return true;
          });
    } else {
      // A body that is not multipart is still read and thrown away; the clip then has no wav, so a
      // request with valid credentials gets 400.
      reader([](const char*, size_t) { return true; });
    }
    answer(std::move(clip), check(req), res);
  });
  server.Options(path, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // HEAD is answered by the GET route in cpp-httplib.
  server.Get(path, [this](const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib sends HEAD to this GET route; only those requests are counted, under the lock.
    if (req.method == "HEAD") {
      std::lock_guard lk(lock_);
      ++heads_;
    }
    res.status = 405;
  });
}

void FakeTranscribe::handle(const httplib::Request& req, httplib::Response& res) {
  ReceivedClip clip;
  clip.apikey = req.get_header_value("apikey");
  clip.authorization = req.get_header_value("Authorization");
  clip.content_type = req.get_header_value("Content-Type");
  if (req.has_file("file")) {
    const auto f = req.get_file_value("file");
    clip.part_names.push_back("file");
    clip.file_name = f.filename;
    clip.file_content_type = f.content_type;
    clip.wav = f.content;
  }
  if (req.has_file("language_code")) {
    clip.part_names.push_back("language_code");
    clip.has_language_code = true;
    clip.language_code = req.get_file_value("language_code").content;
  }
  answer(std::move(clip), check(req), res);
}

void FakeTranscribe::script(TranscribeAnswer answer, int times) {
  std::lock_guard lk(lock_);
  scripts_.emplace_back(std::move(answer), times);
}

void FakeTranscribe::set_responder(std::function<TranscribeAnswer(const ReceivedClip&)> responder) {
  std::lock_guard lk(lock_);
  responder_ = std::move(responder);
}

std::vector<ReceivedClip> FakeTranscribe::clips() const {
  std::lock_guard lk(lock_);
  return clips_;
}

size_t FakeTranscribe::head_requests() const {
  std::lock_guard lk(lock_);
  return heads_;
}

size_t FakeTranscribe::max_in_flight() const {
  std::lock_guard lk(lock_);
  return max_in_flight_;
}

void FakeTranscribe::answer(ReceivedClip clip, Verdict verdict, httplib::Response& res) {
  TranscribeAnswer a;
  {
    std::lock_guard lk(lock_);
    clips_.push_back(clip);
    // Pre-increment, so two overlapping requests give a maximum of 2.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    if (!verdict.apikey_ok) {
      a = TranscribeAnswer{401, R"({"message":"Invalid API key"})"};
    } else if (!verdict.bearer_ok) {
      a = TranscribeAnswer{401, R"({"code":401,"message":"Invalid JWT"})"};
    } else if (clip.wav.size() < 44 || !clip.has_language_code) {
      a = TranscribeAnswer{400, R"({"error":"bad_request","message":"Send a WAV file and a language code"})"};
    } else if (!scripts_.empty()) {
      a = scripts_.front().first;
      // A script with times zero or below is never removed and answers every request after it is
      // reached.
      if (scripts_.front().second > 0 && --scripts_.front().second == 0) scripts_.pop_front();
    } else {
      a = responder_(clip);
    }
  }
  // The delay runs outside the lock, so other requests can proceed at the same time and in_flight_
  // shows the overlap.
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  res.status = a.status;
  if (a.cut_off) {
    auto body = std::make_shared<std::string>(a.body);
    res.set_content_provider(body->size(), a.content_type.c_str(),
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               // Half the body is written, then false abandons the response, short
                               // of the announced length.
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;
                             });
  } else {
    res.set_content(a.body, a.content_type.c_str());
  }
  std::lock_guard lk(lock_);
  // The count drops once the response is set up, which is before httplib sends the body.
  --in_flight_;
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

int LoopbackServer::port() {
  // While port_ is below zero, the first call binds a free port, starts listening on a thread and
  // waits until the server runs; later calls only return the port.
  if (port_ < 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

std::string LoopbackServer::base_url() { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace testsupport
