#pragma once
// The back end's HTTP routes on a cpp-httplib server, shared by quillora-server
// and the tests' fake: /auth/v1/*, /rest/v1/profiles and, when a transcriber
// is given, /functions/v1/transcribe. Every route but the browser-facing
// authorize pages checks the `apikey` header.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "backend/event_server.hpp"
#include "backend/service.hpp"

namespace backend {

// A failed transcription: the status and the `error` and `message` of the answer.
struct TranscribeError {
  int status = 500;
  std::string code = "transcription_failed";
  std::string message;
};

// The request behind a transcription: when it arrived, and whether its
// client has gone away since (a check valid while the route runs).
struct TranscribeCall {
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  std::function<bool()> client_gone;
};

// Text of 16 kHz mono samples in the given language code ("unknown": detect).
using Transcriber = std::function<std::expected<std::string, TranscribeError>(
    const std::vector<float>& samples, const std::string& language_code, const TranscribeCall& call)>;

// Called first by every route, after the request body has been read; true
// means it has answered and the route does nothing (the tests' fake scripts
// failures with it).
using Intercept = std::function<bool(const httplib::Request&, httplib::Response&)>;

struct RouteOptions {
  Transcriber transcribe;  // empty: no transcribe route
  Intercept intercept;
  // Runs first, before the body is read (the server has one such handler,
  // which the body limits below take).
  httplib::Server::HandlerWithResponse pre_routing;
};

// Bodies of the /auth/v1/ and /rest/v1/ routes; larger ones are refused
// before they are read.
inline constexpr size_t kSmallBodyLimit = 8 << 10;
// Bodies of the transcribe route (and of every other path).
inline constexpr size_t kAudioBodyLimit = 64u << 20;  // 20 minutes of 16 kHz audio fit easily

void mount_routes(httplib::Server& server, std::shared_ptr<Service> service, RouteOptions options = {});

// What the routes mount_routes mounts decide from a request's head alone:
// unknown paths, bodies over the route's limit, a missing or wrong key and,
// for transcription, a missing or invalid token are refused before a byte
// of the body is read.
HeadCheck head_check(std::shared_ptr<Service> service, bool transcribe);

// Writes a Reply into an httplib response.
void send_reply(httplib::Response& res, const Reply& reply);

// The `apikey` check's refusal, or nothing when the key is right.
std::optional<Reply> refuse_apikey(const Service& service, const httplib::Request& req);

}  // namespace backend
