#pragma once
// The cloud transcription client ("Quillora Ultra"): a clip goes as a 16-bit
// WAV file with a language code to the back end's `transcribe` function,
// which answers with the transcript.
//
// Threads: cloud_transcribe and read_cloud_reply block on the network; call
// them from the blocking pool or a task.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/settings.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace speech {

inline constexpr std::string_view kCannotReachUltra = "Can't reach Quillora Ultra. Check your internet connection.";
inline constexpr std::string_view kUnreadableUltraAnswer =
    "Quillora Ultra sent an answer that could not be read. Please try again.";

// A 44-byte header and the samples as signed 16-bit PCM, mono, 16 kHz; each
// sample is clamped to [-1, 1], scaled by 32,767 and truncated (NaN: 0).
std::string encode_wav(std::span<const float> samples);

// The service's language code for the `stt_language` setting: codes with a
// "-" as they are, "or"/"od" as "od-IN", twelve Indian-English codes with
// "-IN", everything else "unknown".
std::string cloud_language_code(std::string_view setting);

// The function's JSON answer; absent fields are empty.
struct Reply {
  std::string transcript;
  std::string error;
  std::string message;
};

// A JSON object of that form (string or null fields, no key twice), else
// nothing.
std::optional<Reply> parse_reply(std::string_view body);

// "503 Service Unavailable"; "599 <unknown status code>" for codes without a
// standard reason.
std::string status_line(long status);

// Where and how to reach the function; tests point it at a loopback fake.
struct CloudService {
  std::string function_url;
  std::string publishable_key;
  std::function<bool()> signed_in;
  std::function<support::Result<std::string>(const support::HttpClient&)> access_token;

  // The configured back end and the session seam of cloud_token.hpp.
  static CloudService from_config();
};

// The back end's base URL followed by "/functions/v1/transcribe".
std::string transcribe_function_url(std::string_view backend_url);

// The POST of one clip; `token` is the bearer token.
support::HttpRequest build_cloud_request(std::span<const float> samples, std::string_view language_setting,
                                         const CloudService& service, std::string_view token);

// Sends the request and reads the answer into a Reply: the Reply of a
// success status, or the error text of any other (its `message`, else
// "Quillora Ultra error (<status line>)"). A success status whose body cannot
// be read as a Reply is a failure too: an empty transcript there would lose
// the user's words without a word.
support::Result<Reply> read_cloud_reply(const support::HttpClient& client, const support::HttpRequest& request);

// One clip to the cloud: the trimmed transcript (possibly empty) or an error.
support::Result<std::string> cloud_transcribe(std::span<const float> samples, const support::HttpClient& client,
                                              const store::Settings& settings, const CloudService& service);

// One HEAD request to `url` with a 5 s limit; the outcome is ignored. Opens
// the connection the following request reuses.
void warm_up_cloud_task(const support::HttpClient& client, const std::string& url);

// Starts warm_up_cloud_task as a detached task on the runtime.
void spawn_warm_up_task(const support::HttpClient& client, std::string url);

}  // namespace speech
