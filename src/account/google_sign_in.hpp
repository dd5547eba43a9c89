#pragma once
// Google sign-in without a web view of our own: the back end's authorize page
// opens in the system browser, which the back end sends back to a small
// listener on 127.0.0.1; the code it carries is exchanged, with the PKCE
// verifier, for tokens.
//
// The redirect address carries a random `state` value, and only a callback
// that returns it is accepted: any other program on this machine can reach
// the port, so a bare callback proves nothing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "account/backend_request.hpp"
#include "account/session.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"
#include "support/encoding.hpp"

namespace account {

inline constexpr std::array<uint16_t, 5> kLoopbackPorts = {47821, 47822, 47823, 47824, 47825};
inline constexpr std::chrono::seconds kCallbackWait{300};

// Raised by cancel_google_sign_in; cleared just before the browser opens.
extern std::atomic<bool> SIGN_IN_CANCEL;

// base64url without padding of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
// The application/x-www-form-urlencoded serializer (space as '+', upper-case escapes).
using support::form_urlencode;
std::string authorize_url(const Backend& backend, std::string_view redirect_to, std::string_view challenge);
// The first `name` pair of the URL's query, decoded; nothing when absent.
std::optional<std::string> query_param(std::string_view url, std::string_view name);
std::string ports_busy_error();

// The page the browser shows after the callback, and the whole HTTP answers.
std::string callback_page(bool success);
std::string callback_answer(bool success);
inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A listening TCP socket on 127.0.0.1; closed when destroyed.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The first port of `ports` that binds, or ports_busy_error's text (which
// names the first and last port of the product's table).
support::Result<LoopbackListener> bind_loopback(std::span<const uint16_t> ports);

// Waits for the browser's callback: answers other paths with 404, refuses a
// callback without `state`, and ends with the code, or with the cancel, the
// time-out or the error the callback carried.
support::Result<std::string> callback_server_task(LoopbackListener listener, std::string state,
                                                  std::chrono::milliseconds wait = kCallbackWait);

// Opens the authorize URL: platform::open_uri in the application (tests
// follow the redirects with an HTTP client instead).
using BrowserOpener = std::function<support::Result<void>(const std::string& url)>;

// Blocks the calling thread until the callback, the cancel or `wait`: the
// command runs it on the blocking pool.
support::Result<AuthStatus> sign_in_google(const support::HttpClient& client, const Backend& backend,
                                           const BrowserOpener& open_browser,
                                           std::span<const uint16_t> ports = kLoopbackPorts,
                                           std::chrono::milliseconds wait = kCallbackWait);
void cancel_google_sign_in();

}  // namespace account
