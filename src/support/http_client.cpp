/*
 * Sends HTTP requests through libcurl and builds an HttpResponse from its callbacks as the answer
 * arrives. Each HttpClient creates a Pool whose libcurl share handle lets requests reuse
 * connections, DNS results and TLS sessions, guarded by one mutex per kind of shared data. send
 * builds a fresh easy handle per call, points the header and body callbacks at a Transfer record
 * on its own stack, runs the transfer to its end, and maps libcurl's result together with the
 * callbacks' flags to an HttpError kind. Header names are stored lower-cased and looked up without
 * regard to case.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace support {

struct HttpClient::Pool {
  CURLSH* share = nullptr;
  // libcurl locks per kind of shared data; one mutex per curl_lock_data value lets different kinds
  // be used at once from different threads.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    static std::once_flag once;
    // Global setup runs once per process, the first time any Pool is built, even when several are
    // built at once on different threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // The lock callbacks find their mutexes through this pointer, so the pool must outlive every
    // transfer that uses its share handle.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }

  // The access mode is ignored: shared and exclusive requests take the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient() : pool_(std::make_shared<Pool>()) {}

// The usual text for a status code, or nullopt for any code not listed (306, 419 or 599, for
// example).
std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// Linear scan comparing names without regard to case; with repeated headers only the first value
// is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
      return v;
  }
  return std::nullopt;
}

namespace {

// State shared by both callbacks of one transfer; it lives on send's stack through
// curl_easy_perform, and its flags record why a callback stopped the transfer so that send can
// report the right kind.
struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  CURL* handle = nullptr;
  bool too_large = false;
  bool aborted = false;
  bool body_started = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): start over.
    t->resp->headers.clear();
    t->resp->content_length.reset();
    return size * n;
  }
  // Lines without a colon, such as the blank line that ends the headers, are not stored.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string key(line.substr(0, colon));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    if (key == "content-length") {
      // An unsigned decimal that fits 64 bits, optionally after one "+".
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      uint64_t len = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // The test rejects a digit that would overflow: with len 1844674407370955161, a final 5
        // gives exactly UINT64_MAX and is kept, while a 6 fails. A non-digit also clears ok and
        // leaves content_length unset.
        if (c < '0' || c > '9' || len > (UINT64_MAX - d) / 10) { ok = false; break; }
        len = len * 10 + d;
      }
      if (ok) t->resp->content_length = len;
    }
    // The header is stored even when its length value was malformed.
    t->resp->headers.emplace_back(std::move(key), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // on_response runs once, before the first body byte, with the final status; an answer without
  // body bytes never reaches it.
  if (!t->body_started) {
    t->body_started = true;
    if (t->req->on_response) {
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      if (!t->req->on_response(status, t->resp->content_length)) {
        t->aborted = true;
        // Returning fewer bytes than given makes libcurl stop with a write error; the flag tells
        // send that a callback asked for the stop.
        return 0;
      }
    }
  }
  const uint64_t max = t->req->max_body_bytes;
  // Zero means no cap. An announced Content-Length above the cap stops at the first chunk;
  // otherwise the running count does: with a cap of 1000, 900 received and a 200-byte chunk, 1100
  // exceeds it.
  if (max && (t->resp->received + len > max || (t->resp->content_length && *t->resp->content_length > max))) {
    t->too_large = true;
    return 0;
  }
  t->resp->received += len;
  if (t->req->on_data) {
    if (!t->req->on_data(std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
  } else {
    // Without on_data the body is kept in memory; with it, resp.body stays empty and only the
    // callback sees the bytes.
    t->resp->body.append(data, len);
  }
  // Called after each chunk with the bytes so far and the announced length, which may be absent.
  if (t->req->on_progress) t->req->on_progress(t->resp->received, t->resp->content_length);
  return len;
}

// Sorts libcurl failures into the few kinds callers act on; any code not listed counts as Other.
HttpErrorKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Transfer;
    default:
      return HttpErrorKind::Other;
  }
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) const {
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpError{HttpErrorKind::Other, "could not create an HTTP request"});
  HttpResponse resp;
  Transfer t{&req, &resp, h};
  // libcurl writes its detailed message here; the zero fill lets an empty first byte mean no
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Both the first URL and any redirect are limited to http and https, so a Location header cannot
  // lead to another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  // A zero or negative duration leaves libcurl's own default in place.
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    // A transfer that moves under 1 byte per second for stall_timeout.count() seconds is ended.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
  }

  curl_slist* headers = nullptr;
  // Each header is sent as "Key: value"; curl_slist_append copies the text, so the temporary
  // string may go.
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_mime* mime = nullptr;
  if (!req.parts.empty()) {
    mime = curl_mime_init(h);
    for (const auto& p : req.parts) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    // A MIME post is a POST; any other method is sent by name with the same multipart body.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl reads the body in place without copying, so req.body must stay unchanged until
    // perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // No "Expect: 100-continue" pause on uploads.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // Blocks until the transfer ends; both callbacks run on this thread meanwhile.
  const CURLcode rc = curl_easy_perform(h);
  // Read before cleanup, so a failed transfer still reports the last status seen, or 0 when none
  // arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_cleanup(h);
  // The header list and MIME parts are used during perform and are freed only after it.
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  if (rc != CURLE_OK) {
    HttpError err;
    err.message = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    err.status = resp.status;
    // The callbacks' flags come first: their stop surfaces as a write error whose libcurl text
    // would not say why.
    if (t.too_large) {
      err.kind = HttpErrorKind::TooLarge;
      err.message = "the answer is larger than allowed";
    } else if (t.aborted) {
      err.kind = HttpErrorKind::Aborted;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && req.stall_timeout.count() > 0 &&
               err.message.find("too slow") != std::string::npos) {
      // libcurl reports both the overall timeout and the low-speed limit as
      // CURLE_OPERATION_TIMEDOUT; "too slow" in its message marks the stall case.
      err.kind = HttpErrorKind::Stalled;
    } else {
      err.kind = classify(rc);
    }
    return std::unexpected(std::move(err));
  }
  // A finished transfer succeeds whatever its status; a 404 or 500 comes back in resp.status for
  // the caller to judge.
  return resp;
}

// Percent-encodes with libcurl's rules, which, unlike form_urlencode, turn a space into "%20";
// empty when libcurl returns nothing.
std::string HttpClient::url_encode(std::string_view text) {
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string s = out ? out : "";
  curl_free(out);
  return s;
}

}  // namespace support
