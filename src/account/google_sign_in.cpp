/*
 * Runs a Google sign-in through the system browser. sign_in_google binds a loopback port, draws 64
 * random bytes for the PKCE verifier and the state, opens the authorize URL, then blocks in
 * callback_server_task until the browser comes back. That loop accepts connections without
 * blocking and reads each request's first line with read_request_head. It splits out path and
 * query with request_target and parse_target, and accepts only /auth/callback with a matching
 * state; every other request gets a 404 and the wait goes on. The returned code is exchanged with
 * the verifier for tokens, and establish_session stores the session. SIGN_IN_CANCEL is shared with
 * cancel_google_sign_in and checked by both waiting loops between short waits.
 */
#include "account/google_sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/assets.hpp"
#include "shell/windows.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"
#include "support/encoding.hpp"

namespace account {

// Raised from any thread by cancel_google_sign_in and read by the accept loop and
// read_request_head. sign_in_google clears it before opening the browser, so a cancel left over
// from an earlier sign-in does not end this one.
std::atomic<bool> SIGN_IN_CANCEL{false};

namespace {

// `n` bytes from the operating system's random source.
support::Result<std::string> os_random(size_t n) {
  // getentropy accepts at most 256 bytes per call; the only caller asks for 64.
  std::string out(n, '\0');
  // A failure becomes an error carrying errno's text rather than a buffer of zeros.
  if (getentropy(out.data(), n) != 0) return support::fail("no randomness: " + support::os_error_text(errno));
  return out;
}

// Value of one hexadecimal digit in either case, or -1, which form_decode takes as "not an
// escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: '+' becomes a space and a percent sign with two hex digits becomes that
// byte, e.g. "a+b%2Fc" gives "a b/c". A '%' without two hex digits after it, as in "%zz" or a
// trailing "%4", is kept as it stands. The decoded bytes then pass through utf8_lossy.
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return support::utf8_lossy(out);
}

// Value of the first '&'-separated pair whose decoded key equals name; key and value are decoded
// separately, so an escaped '=' or '&' cannot split a pair. A key with no '=' yields an empty
// string rather than nothing: for "a=1&b&c=3", name "b" gives "" and name "d" gives nullopt. Empty
// pieces such as those in "&&" are skipped.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  size_t start = 0;
  // The <= lets the last piece, which has no '&' after it, still be read; start then moves past
  // the size and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const auto key = form_decode(piece.substr(0, eq));
      if (key == name) return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Path and query of "http://127.0.0.1" + target, or nothing when that is no URL.
std::optional<std::pair<std::string, std::string>> parse_target(const std::string& target) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  // A fixed origin lets curl parse a target that is only a path and query, e.g.
  // "/auth/callback?state=x" gives path "/auth/callback" and query "state=x".
  const std::string url = "http://127.0.0.1" + target;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      const auto qrc = curl_url_get(u, CURLUPART_QUERY, &query, 0);
      // A target with no query gives an empty query text rather than a failure.
      out = std::make_pair(std::string(path), qrc == CURLUE_OK && query ? std::string(query) : std::string());
    }
    // curl_free accepts null, so both are freed whatever the two gets returned.
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(u);
  return out;
}

// Sends until every byte is out, retrying after signals. MSG_NOSIGNAL keeps a closed browser
// connection from raising SIGPIPE, and any other error or a zero send stops without a report.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to do
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The request's first line, read until CR LF, the peer's close, an error,
// 8,192 bytes, or 5 seconds for the whole connection (a peer that trickles a
// byte at a time gets no more). Nothing when cancel was pressed meanwhile or
// the whole wait ran out: the connection is then not judged.
std::optional<std::string> read_request_head(int fd, std::chrono::steady_clock::time_point wait_deadline) {
  // The socket is made non-blocking so recv returns at once after poll; the flags read here are
  // restored before returning.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // The 5-second limit is capped by the whole wait, so a slow peer near the end cannot carry the
  // wait past its deadline.
  const auto deadline = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(5), wait_deadline);
  std::string buf;
  char chunk[8192];
  // At most 8,192 bytes are kept: each recv asks only for the room still free below that size.
  while (buf.size() < sizeof chunk) {
    if (SIGN_IN_CANCEL.load()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // When only the per-connection limit has run out, the partial head is returned and judged
      // like any other; only the end of the whole wait gives nothing.
      if (now >= wait_deadline) return std::nullopt;
      break;
    }
    // Short slices, so that cancel is seen within about 100 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most 100 ms and at least 1 ms: with 2,500 ms left it polls for 100, and a
    // remainder under a millisecond (count 0) polls for 1 instead of not waiting.
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
    if (ready < 0 && errno != EINTR) break;
    // A time-out or EINTR goes back to the top, where cancel and both deadlines are checked again.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk - buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means the peer closed; the text read so far is still returned.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // Only the first line is needed, so reading stops at the first CR LF even when more arrived in
    // the same chunk.
    if (buf.find("\r\n") != std::string::npos) break;
  }
  // Answers are written blocking, as before.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // May be empty or lack CR LF; request_target handles both.
  return buf;
}

// Takes the request line up to the first newline, drops a trailing CR and returns its second word,
// e.g. "GET /auth/callback?state=x HTTP/1.1" gives "/auth/callback?state=x". A line with fewer
// than two words gives "/", which is answered with 404.
std::string request_target(const std::string& head) {
  std::string text = support::utf8_lossy(head);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Second white-space separated item.
  size_t i = 0;
  auto skip_space = [&] { while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
  auto skip_word = [&] { while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
  skip_space();
  skip_word();
  skip_space();
  const size_t start = i;
  skip_word();
  return i > start ? line.substr(start, i - start) : std::string("/");
}

// Checks the length first, because sodium_memcmp compares equal sizes, then compares in time that
// does not depend on where the bytes differ. A query without state never matches.
bool state_matches(std::string_view query, const std::string& state) {
  const auto got = query_value(query, "state");
  return got && got->size() == state.size() && sodium_memcmp(got->data(), state.data(), state.size()) == 0;
}

// The logo of the front end as a data URL (empty when the build has none).
const std::string& logo_data_url() {
  // Built once on first use; a function-local static is initialised once even with several
  // threads. The first embedded file whose path starts with /assets/logo, ends with .png and
  // decompresses is used.
  static const std::string url = [] {
    const auto& set = shell::assets::embedded();
    for (const auto& f : set.files) {
      if (f.path.starts_with("/assets/logo") && f.path.ends_with(".png")) {
        if (auto bytes = shell::assets::decompress(f)) return "data:image/png;base64," + support::base64_encode(*bytes);
      }
    }
    return std::string();
  }();
  return url;
}

}  // namespace

// Closes the socket this object holds before taking over o's; o is left with -1 so its destructor
// closes nothing, and self-assignment changes nothing.
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// SHA-256 gives 32 bytes, which base64url without padding turns into 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return support::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Every value is form-encoded, so the redirect's own '?', '&' and '=' stay inside one parameter.
std::string authorize_url(const Backend& backend, std::string_view redirect_to, std::string_view challenge) {
  return backend.base_url + "/auth/v1/authorize?provider=" + form_urlencode("google") +
         "&redirect_to=" + form_urlencode(redirect_to) + "&code_challenge=" + form_urlencode(challenge) +
         "&code_challenge_method=" + form_urlencode("s256");
}

// Only the text after the first '?' and before any '#' is searched, e.g. "x?a=1#a=2" gives "1" for
// a. A URL with no '?' gives nothing.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  return query_value(query, name);
}

// Names the first and last entries of kLoopbackPorts, whatever ports were passed to bind_loopback,
// e.g. "ports 47821–47825".
std::string ports_busy_error() {
  return "Couldn't start sign-in: ports " + std::to_string(kLoopbackPorts.front()) + "\u2013" +
         std::to_string(kLoopbackPorts.back()) + " are busy.";
}

// The logo is inlined as a data URL, so the page needs no second request to the listener, which
// stops answering once the callback is taken. An empty URL leaves an image with no source.
std::string callback_page(bool success) {
  const char* heading = success ? "You're signed in" : "Sign-in didn't finish";
  const char* text = success ? "Go back to Quillora. You can close this tab." : "Go back to Quillora and try again.";
  return std::string(
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillora</title>"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
             "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f4f1ea;color:#1a1a19;"
             "font:16px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}"
             ".card{text-align:center;padding:48px 40px;background:#fcfbf8;border:1px solid #e3dfd5;"
             "border-radius:24px;max-width:380px;box-shadow:0 30px 60px -40px rgba(60,40,20,0.4)}"
             ".mark{display:block;width:64px;height:64px;margin:0 auto 22px}"
             "h1{font-family:\"New York\",Georgia,serif;font-weight:400;font-size:36px;line-height:1.1;"
             "margin:0 0 10px}"
             "p{color:#6b6a66;margin:0}"
             "</style></head><body><div class=\"card\"><img class=\"mark\" alt=\"\" src=\"") +
         logo_data_url() + "\"><h1>" + heading + "</h1><p>" + text + "</p></div></body></html>";
}

// Content-Length is the page's size in bytes, and Connection: close matches the socket being
// closed right after the write.
std::string callback_answer(bool success) {
  const std::string page = callback_page(success);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

support::Result<LoopbackListener> bind_loopback(std::span<const uint16_t> ports) {
  for (uint16_t port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0)
      return LoopbackListener(fd, port);
    ::close(fd);
  }
  return support::fail(ports_busy_error());
}

// The listener is taken by value, so its socket closes however this function returns.
support::Result<std::string> callback_server_task(LoopbackListener listener, std::string state,
                                                  std::chrono::milliseconds wait) {
  const int lfd = listener.fd();
  const int flags = fcntl(lfd, F_GETFL);
  // A non-blocking accept lets the loop sleep 100 ms between tries and check the deadline and
  // cancel in between.
  if (flags < 0 || fcntl(lfd, F_SETFL, flags | O_NONBLOCK) < 0) return support::fail(support::os_error_text(errno));
  // One deadline covers the whole wait, including time spent on requests that are turned away.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (SIGN_IN_CANCEL.load()) return support::fail("Sign-in cancelled.");
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return support::fail("Sign-in timed out. Try again.");
    const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return support::fail(support::os_error_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      const auto head = read_request_head(cfd, deadline);
      // Nothing from read_request_head (cancel or the end of the wait), or a target curl cannot
      // parse, closes the connection without any answer.
      const auto parts = head ? parse_target(request_target(*head)) : std::nullopt;
      if (!parts) {
        ::close(cfd);
      } else if (parts->first != "/auth/callback" || !state_matches(parts->second, state)) {
        // Not ours: another page the browser asked for, or a callback that
        // does not carry this sign-in's state.
        write_all(cfd, kNotFoundAnswer);
        ::close(cfd);
      } else {
        const auto code = query_value(parts->second, "code");
        // The first matching callback ends the wait either way; error_description is preferred
        // over the shorter error.
        auto error_text = query_value(parts->second, "error_description");
        if (!error_text) error_text = query_value(parts->second, "error");
        // The browser gets the success page only when a code came back; an error or a bare
        // callback gets the failure page.
        write_all(cfd, callback_answer(code.has_value()));
        ::close(cfd);
        if (code) return *code;
        if (error_text) return support::fail("Google sign-in failed: " + *error_text);
        return support::fail(
            "Sign-in didn't return a code. Check that http://127.0.0.1:*/** is an allowed redirect URL in "
            "Supabase.");
      }
    }
    // Checked after every accepted connection and every idle 100 ms slice.
    if (SIGN_IN_CANCEL.load()) return support::fail("Sign-in cancelled.");
  }
}

support::Result<AuthStatus> sign_in_google(const support::HttpClient& client, const Backend& backend,
                                           const BrowserOpener& open_browser, std::span<const uint16_t> ports, std::chrono::milliseconds wait) {
  // The listener is bound before the browser opens, so the redirect names a port that is already
  // listening.
  auto listener = bind_loopback(ports);
  if (!listener) return std::unexpected(listener.error());
  // 64 bytes: the first 32 become the PKCE verifier and the last 32 the state, each 43 base64url
  // characters.
  auto random = os_random(64);
  if (!random) return std::unexpected(random.error());
  const std::string verifier = support::base64url_encode(random->substr(0, 32));
  const std::string state = support::base64url_encode(random->substr(32));
  // The state rides in the redirect's own query, so the back end brings it back on the callback
  // and state_matches can check it.
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(listener->port()) + "/auth/callback?state=" + state;
  const std::string url = authorize_url(backend, redirect, pkce_challenge(verifier));

  SIGN_IN_CANCEL.store(false, std::memory_order_release);
  // Without an opener the sign-in fails here, before any wait.
  auto opened = open_browser ? open_browser(url) : support::fail("no browser to open the sign-in page");
  if (!opened) return support::fail(opened.error().text());

  // The caller's thread waits here (the command runs on the blocking pool):
  // a nested blocking-pool task would hold a second thread for the wait.
  auto code = callback_server_task(std::move(*listener), state, wait);
  if (!code) return std::unexpected(code.error());

  // The code is only accepted together with the verifier whose challenge went into the authorize
  // URL.
  auto answer = auth_request(client, backend, Method::Post, "token?grant_type=pkce",
                             nlohmann::json{{"auth_code", *code}, {"code_verifier", verifier}}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  auto status = establish_session(client, backend, std::move(*answer));
  if (!status) return std::unexpected(status.error());
  // The main window is shown only after the session has been stored.
  shell::show_main_window();
  return status;
}

void cancel_google_sign_in() { SIGN_IN_CANCEL.store(true); }

}  // namespace account
