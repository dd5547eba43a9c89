/*
 * Sends one clip of audio to a back-end transcription function and turns the answer into text or
 * an error message. cloud_transcribe first fetches a bearer token from the CloudService.
 * build_cloud_request then packs the samples as a WAV file, with a language code, into a 60 s
 * POST. read_cloud_reply maps the HTTP status and the JSON body to a Reply or a failure. The
 * warm-up functions send a HEAD request on a detached task and ignore its outcome.
 */
#include "speech/cloud_client.hpp"

#include <cmath>
#include <cstring>

#include "support/app_config.hpp"
#include "speech/cloud_token.hpp"
#include "speech/engine_rules.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace speech {
namespace {

// Little-endian, as the RIFF format requires: 0x00003E80 becomes the bytes 80 3E 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string encode_wav(std::span<const float> samples) {
  // Two bytes per sample; the RIFF size is the data plus the 36 header bytes after the size field.
  // Example: 16000 samples (1 s) give 32000 data bytes, a RIFF size of 32036 and a 32044-byte
  // file.
  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);       // PCM
  put_u16(out, 1);       // mono
  put_u32(out, 16000);   // samples per second
  put_u32(out, 32000);   // bytes per second
  put_u16(out, 2);       // bytes per frame
  put_u16(out, 16);      // bits per sample
  out += "data";
  put_u32(out, data_size);
  for (float x : samples) {
    int16_t v = 0;
    // The cast truncates toward zero: 0.5 becomes 16383 and -1 becomes -32767; the later cast to
    // uint16_t keeps the two's-complement bits.
    if (!std::isnan(x)) v = static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    put_u16(out, static_cast<uint16_t>(v));
  }
  return out;
}

std::string cloud_language_code(std::string_view setting) {
  // The setting is trimmed first: " en " becomes "en-IN", "en-US" passes unchanged, and "fr" or an
  // empty setting gives "unknown".
  const std::string code(support::trim_white_space(setting));
  if (code.find('-') != std::string::npos) return code;
  if (code == "or" || code == "od") return "od-IN";
  for (const char* c : {"en", "hi", "bn", "gu", "kn", "ml", "mr", "pa", "ta", "te", "ur", "as"})
    if (code == c) return code + "-IN";
  return "unknown";
}

std::optional<Reply> parse_reply(std::string_view body) {
  auto j = support::parse_strict(body);
  if (!j || !j->is_object()) return std::nullopt;
  Reply r;
  // Each of the three keys may be missing or null, which leaves its field empty, but any other
  // type rejects the whole reply; other keys are ignored.
  for (auto [key, field] : {std::pair{"transcript", &r.transcript}, {"error", &r.error}, {"message", &r.message}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

std::string status_line(long status) {
  return std::to_string(status) + " " + std::string(support::reason_phrase(status).value_or("<unknown status code>"));
}

CloudService CloudService::from_config() {
  const auto& cfg = support::config();
  // The free functions user_signed_in and cloud_access_token become the std::function members.
  return CloudService{transcribe_function_url(cfg.backend_url), cfg.backend_publishable_key, &user_signed_in,
                      &cloud_access_token};
}

std::string transcribe_function_url(std::string_view backend_url) {
  return std::string(backend_url) + "/functions/v1/" + "transcribe";
}

support::HttpRequest build_cloud_request(std::span<const float> samples, std::string_view language_setting,
                                         const CloudService& service, std::string_view token) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = service.function_url;
  // The publishable key and the session token go in separate headers.
  req.headers = {{"apikey", service.publishable_key}, {"Authorization", "Bearer " + std::string(token)}};
  req.parts = {{"file", encode_wav(samples), "audio.wav", "audio/wav"},
               {"language_code", cloud_language_code(language_setting), "", ""}};
  req.timeout = std::chrono::seconds(60);
  return req;
}

support::Result<Reply> read_cloud_reply(const support::HttpClient& client, const support::HttpRequest& request) {
  auto resp = client.send(request);
  long status = 0;
  std::string body;
  if (resp) {
    status = resp->status;
    body = std::move(resp->body);
  } else {
    // A status that arrived before the exchange broke (with or without part
    // of the body) is an answer: its body counts as empty.
    status = resp.error().status;
    // Status 0 means no answer arrived at all, which is reported as a network failure.
    if (status == 0) return support::fail(std::string(kCannotReachUltra));
  }
  const auto reply = parse_reply(body);
  // Even with a success status, a broken exchange is a failure, because its body was not kept.
  if (status >= 200 && status <= 299) {
    if (!resp || !reply) return support::fail(std::string(kUnreadableUltraAnswer));
    return *reply;
  }
  // Any other status uses the server's non-empty message if there is one; otherwise it becomes a
  // generic error with the status line, such as "503 Service Unavailable".
  if (reply && !reply->message.empty()) return support::fail(reply->message);
  return support::fail("Quillora Ultra error (" + status_line(status) + ")");
}

support::Result<std::string> cloud_transcribe(std::span<const float> samples, const support::HttpClient& client,
                                              const store::Settings& settings, const CloudService& service) {
  // Fetching the token first means a signed-out user fails before any audio is encoded or sent.
  auto token = service.access_token(client);
  if (!token) return std::unexpected(token.error());
  const auto req = build_cloud_request(samples, settings.stt_language, service, *token);
  auto reply = read_cloud_reply(client, req);
  if (!reply) return std::unexpected(reply.error());
  return std::string(support::trim_white_space(reply->transcript));
}

void warm_up_cloud_task(const support::HttpClient& client, const std::string& url) {
  support::HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  (void)client.send(req);
}

// The task captures the client and url by value, so the caller's arguments may go away before the
// request runs.
void spawn_warm_up_task(const support::HttpClient& client, std::string url) {
  (void)support::runtime::spawn([client, url = std::move(url)] { warm_up_cloud_task(client, url); });
}

}  // namespace speech
