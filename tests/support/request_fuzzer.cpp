/*
 * Fuzzes the back end's HTTP handling in process. FuzzTarget opens a service with the fuzz key,
 * mounts every route with a transcriber that only counts samples, creates one signed-in user, and
 * renders one seed request per route carrying that user's tokens. mutate either splits a request
 * into request line, headers and body and changes one part with a structure-aware generator, or
 * edits its raw bytes. fuzz_requests repeatedly mutates corpus entries, passes them to answer(),
 * reports answers that fault_in_answer rejects, and keeps short 2xx inputs for further mutation.
 */
#include "support/request_fuzzer.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "backend/http_server.hpp"
#include "backend/routes.hpp"
#include "backend/service.hpp"
#include "speech/cloud_client.hpp"
#include "support/encoding.hpp"

namespace testsupport {

namespace {

using nlohmann::json;

// The key the service is opened with and every seed sends in its apikey header, so seeds pass the
// key check.
constexpr const char* kKey = "sb_publishable_fuzz-target-key_0123456789ab";

// A request as head lines and body; rendered with a matching length unless
// the mutation is of the raw bytes.
struct Parts {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// With fix_length, every Content-Length value is replaced by the body's size, and one is appended
// when missing and the body is non-empty. Example: body "{}" with "Content-Length: 0" renders
// "Content-Length: 2". With false, headers go out unchanged, so wrong lengths reach the server.
std::string render(const Parts& p, bool fix_length = true) {
  std::string out = p.request_line + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : p.headers) {
    if (fix_length && k == "Content-Length") {
      has_length = true;
      out += k + ": " + std::to_string(p.body.size()) + "\r\n";
    } else {
      out += k + ": " + v + "\r\n";
    }
  }
  if (fix_length && !has_length && !p.body.empty()) out += "Content-Length: " + std::to_string(p.body.size()) + "\r\n";
  return out + "\r\n" + p.body;
}

// Returns nullopt when there is no blank line, which sends mutate to byte edits. Head lines split
// on CRLF. The first line is the request line; each other line splits at its first ": ", or
// becomes a name with an empty value. The loop ends once start passes the head's end.
std::optional<Parts> split(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Parts p;
  std::string head = raw.substr(0, end);
  p.body = raw.substr(end + 4);
  size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    auto eol = head.find("\r\n", start);
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(start, eol - start);
    if (first) {
      p.request_line = line;
      first = false;
    } else if (auto colon = line.find(": "); colon != std::string::npos) {
      p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    } else {
      p.headers.emplace_back(line, "");
    }
    start = eol + 2;
  }
  return p;
}

std::string request(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& bearer = "", const std::string& type = "application/json") {
  Parts p;
  p.request_line = method + " " + target + " HTTP/1.1";
  p.headers = {{"Host", "127.0.0.1"}, {"apikey", kKey}};
  if (!bearer.empty()) p.headers.emplace_back("Authorization", "Bearer " + bearer);
  // Any non-GET request, or one with a body, gets a Content-Type and a placeholder length that
  // render() corrects. Example: GET /health with no body gets only Host and apikey.
  if (!body.empty() || method != "GET") {
    p.headers.emplace_back("Content-Type", type);
    p.headers.emplace_back("Content-Length", "0");
  }
  p.body = body;
  return render(p);
}

// Builds a file part holding the WAV and a language_code field, closed by the final boundary with
// its trailing "--".
std::string multipart(const std::string& boundary, const std::string& wav, const std::string& language) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n" +
         "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"language_code\"\r\n\r\n" + language + "\r\n--" + boundary +
         "--\r\n";
}

template <class T>
const T& pick(const std::vector<T>& v, std::mt19937_64& rng) {
  // v must be non-empty, since size() - 1 would wrap for an empty vector.
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// Uniform in [0, n-1]; n == 0 returns 0 instead of building a distribution with an inverted range.
size_t below(size_t n, std::mt19937_64& rng) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

// Example: depth 2 gives {"a":{"a":0}} with objects and [[0]] without.
std::string nested(size_t depth, bool objects) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// Values a JSON member is swapped for.
std::string odd_json(std::mt19937_64& rng) {
  static const std::vector<std::string> simple = {
      "null", "true", "false", "0", "-1", "1e400", "-1e400", "18446744073709551616", "-9223372036854775809",
      "1.5", "\"\"", "\"\\u0000\"", "\"\\ud800\"", "[]", "{}", "[null]", "{\"\":{}}", "\"a@b.co\"",
      "\"000000\"", "\"signup\"", "\"recovery\"", "\"Bearer x\"", "\"" + std::string(3000, 'x') + "\""};
  // One case in four nests 60 to 79 levels, one nests 1 to 3000 levels, and the other two pick a
  // fixed value such as an overflowing number, a lone surrogate escape or a 3002-character string.
  switch (below(4, rng)) {
    case 0: return nested(60 + below(20, rng), below(2, rng) == 1);
    case 1: return nested(1 + below(3000, rng), below(2, rng) == 1);
    default: return pick(simple, rng);
  }
}

// Swaps one member of the body's top object, or the whole body.
std::string mutate_json(const std::string& body, std::mt19937_64& rng) {
  auto v = json::parse(body, nullptr, false);
  // Bodies that are not a non-empty JSON object, plus one in eight others, are replaced whole.
  if (v.is_discarded() || !v.is_object() || v.empty() || below(8, rng) == 0) return odd_json(rng);
  auto it = v.begin();
  std::advance(it, static_cast<long>(below(v.size(), rng)));
  // The object is rebuilt as text rather than through json, because json cannot hold the duplicate
  // key added below; the key goes through dump() to get quoted and escaped.
  std::string out = "{";
  bool first = true;
  for (auto m = v.begin(); m != v.end(); ++m) {
    if (!first) out += ",";
    first = false;
    out += json(m.key()).dump() + ":" + (m == it ? odd_json(rng) : m.value().dump());
  }
  if (below(4, rng) == 0) out += ",\"" + it.key() + "\":" + odd_json(rng);  // the key twice
  return out + "}";
}

// A token whose header, claims or signature is odd.
std::string odd_token(const std::string& good, std::mt19937_64& rng) {
  auto b64 = [](const std::string& s) { return support::base64url_encode(s); };
  const auto d1 = good.find('.');
  const auto d2 = good.rfind('.');
  // The token splits at its first and last dots into header, claims and signature. A token with
  // fewer than two dots only gets a trailing dot.
  if (d1 == std::string::npos || d1 == d2) return good + ".";
  const std::string claims = good.substr(d1 + 1, d2 - d1 - 1);
  const std::string mac = good.substr(d2 + 1);
  switch (below(6, rng)) {
    case 0: return b64("{\"alg\":" + odd_json(rng) + "}") + "." + claims + "." + mac;
    case 1: return b64(odd_json(rng)) + "." + claims + "." + mac;
    case 2: return good.substr(0, d1) + "." + b64(odd_json(rng)) + "." + mac;
    // Keeps the original header and signature while the claims carry an odd sub and a far-future
    // exp.
    case 3: return good.substr(0, d1 + 1) + b64("{\"sub\":" + odd_json(rng) + ",\"exp\":99999999999}") + "." + mac;
    case 4: {
      std::string t = good;
      t[below(t.size(), rng)] = "A.=%/+"[below(6, rng)];
      return t;
    }
    // Prepends zero to four dots to a random prefix of the token.
    default: return std::string(below(5, rng), '.') + good.substr(0, below(good.size(), rng));
  }
}

std::string odd_wav(std::mt19937_64& rng) {
  std::string wav = speech::encode_wav(std::vector<float>(320, 0.25f));
  const size_t edits = 1 + below(4, rng);
  for (size_t i = 0; i < edits; ++i) {
    // Overwrites 1 to 4 random bytes within the first 48 bytes, or within the whole encoding if it
    // is shorter; one time in four the result is also truncated.
    const size_t at = below(std::min<size_t>(wav.size(), 48), rng);  // the header
    wav[at] = static_cast<char>(rng());
  }
  if (below(4, rng) == 0) wav.resize(below(wav.size(), rng));
  return wav;
}

std::string byte_edit(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  // An empty input becomes one random byte, because every case below needs a position inside s.
  if (s.empty()) return std::string(1, static_cast<char>(rng()));
  switch (below(6, rng)) {
    case 0: s[below(s.size(), rng)] ^= static_cast<char>(1u << below(8, rng)); break;
    case 1: s.insert(below(s.size() + 1, rng), std::string(1 + below(8, rng), static_cast<char>(rng()))); break;
    case 2: {
      const size_t at = below(s.size(), rng);
      // The count is bounded by the bytes left after at. Example: size 10 and at 8 erase 1 or 2
      // bytes.
      s.erase(at, 1 + below(std::min<size_t>(64, s.size() - at), rng));
      break;
    }
    case 3: {
      const size_t at = below(s.size(), rng);
      const size_t n = 1 + below(std::min<size_t>(32, s.size() - at), rng);
      s.insert(below(s.size() + 1, rng), s.substr(at, n));
      break;
    }
    case 4: {
      const std::string& other = pick(corpus, rng);
      // Splices a prefix of s onto a suffix of a random corpus entry; either part can be empty.
      s = s.substr(0, below(s.size() + 1, rng)) + other.substr(below(other.size() + 1, rng));
      break;
    }
    default: s.resize(below(s.size() + 1, rng)); break;
  }
  return s;
}

}  // namespace

struct FuzzTarget::Impl {
  // The service is shared with the mounted routes, and server answers for as long as this Impl
  // lives.
  std::shared_ptr<backend::Service> service;
  backend::HttpServer server;
};

// Throws runtime_error when the service cannot be opened or the user cannot be created.
FuzzTarget::FuzzTarget() : impl_(std::make_unique<Impl>()) {
  backend::Options options;
  options.publishable_key = kKey;
  options.issuer = "http://127.0.0.1";
  options.fast_password_hashing = true;
  options.log_mail = false;
  auto svc = backend::Service::open(options);
  if (!svc) throw std::runtime_error("fuzz target: " + svc.error().chain());
  impl_->service = std::shared_ptr<backend::Service>(std::move(*svc));
  backend::RouteOptions routes;
  routes.transcribe = [](const std::vector<float>& samples, const std::string&, const backend::TranscribeCall&)
      -> std::expected<std::string, backend::TranscribeError> { return std::to_string(samples.size()) + " samples"; };
  backend::mount_routes(impl_->server, impl_->service, routes);

  auto& svc_ref = *impl_->service;
  auto id = svc_ref.create_user("fuzz@example.com", "password1", "Fuzz", true);
  if (!id) throw std::runtime_error("fuzz target: " + id.error().chain());
  const auto answer = svc_ref.sign_in_answer("fuzz@example.com");
  // The seeds carry a live access token and refresh token from this sign-in, so mutations start
  // from requests that pass authentication.
  const std::string access = (*answer)["access_token"];
  const std::string refresh = (*answer)["refresh_token"];
  // This boundary matches the "--fuzzboundary" test in mutate, which rebuilds multipart bodies
  // with it.
  const std::string boundary = "fuzzboundary123";
  seeds_ = {
      request("GET", "/health", ""),
      request("POST", "/auth/v1/signup",
              R"({"data":{"full_name":"New"},"email":"new@example.com","password":"password1"})"),
      request("POST", "/auth/v1/token?grant_type=password", R"({"email":"fuzz@example.com","password":"password1"})"),
      request("POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":")" + refresh + R"("})"),
      request("POST", "/auth/v1/token?grant_type=pkce", R"({"auth_code":"abc","code_verifier":"def"})"),
      request("POST", "/auth/v1/verify", R"({"email":"fuzz@example.com","token":"123456","type":"recovery"})"),
      request("POST", "/auth/v1/resend", R"({"email":"fuzz@example.com","type":"signup"})"),
      request("POST", "/auth/v1/recover", R"({"email":"fuzz@example.com"})"),
      request("PUT", "/auth/v1/user", R"({"password":"password2"})", access),
      request("POST", "/auth/v1/logout", "{}", access),
      request("GET", "/rest/v1/profiles?id=eq." + *id + "&select=full_name,avatar_url", "", access),
      request("GET",
              "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A47821%2Fauth%2Fcallback"
              "&code_challenge=abc&code_challenge_method=s256",
              ""),
      request("POST", "/auth/v1/authorize/consent", "flow=x&email=a%40b.co&name=A&action=allow", "",
              "application/x-www-form-urlencoded"),
      request("POST", "/functions/v1/transcribe",
              multipart(boundary, speech::encode_wav(std::vector<float>(1600, 0.1f)), "en"), access,
              "multipart/form-data; boundary=" + boundary),
  };
}

// Defined here, where Impl is complete, as unique_ptr<Impl> requires.
FuzzTarget::~FuzzTarget() = default;

// The bytes go straight to the server without a socket.
std::string FuzzTarget::answer(std::string_view request) { return impl_->server.answer_bytes(request); }

std::optional<std::string> fault_in_answer(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  // "HTTP/1.1 " plus a three-digit status is at least 12 bytes; the status is read from bytes 9 to
  // 11.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return "not an HTTP answer";
  const std::string_view status = answer.substr(9, 3);
  if (status[0] == '5') return "status " + std::string(status);
  const auto head_end = answer.find("\r\n\r\n");
  // With no blank line, head_end is npos and the whole answer is searched.
  const std::string_view head = answer.substr(0, head_end);
  if (head.find("EXCEPTION_WHAT") != std::string_view::npos) return "an exception's text in a header";
  return std::nullopt;
}

std::string mutate(const std::string& input, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  auto parts = split(input);
  // One input in five, and every input without a blank line, gets a raw byte edit instead.
  if (!parts || below(5, rng) == 0) return byte_edit(input, rng, corpus);
  Parts p = std::move(*parts);
  switch (below(6, rng)) {
    case 0:
    case 1:
      if (p.body.find("--fuzzboundary") != std::string::npos) {
        // Multipart bodies are rebuilt around a damaged WAV; the language is "en" two times in
        // three and odd JSON otherwise.
        p.body = multipart("fuzzboundary123", odd_wav(rng), below(3, rng) ? "en" : odd_json(rng));
      } else {
        p.body = mutate_json(p.body, rng);
      }
      break;
    case 2: {
      bool found = false;
      for (auto& [k, v] : p.headers) {
        if (k == "Authorization") {
          v = "Bearer " + odd_token(v.size() > 7 ? v.substr(7) : v, rng);
          found = true;
        }
      }
      // Without an Authorization header, adds either an empty bearer or a Basic credential.
      if (!found) p.headers.emplace_back("Authorization", below(2, rng) ? "Bearer " : "Basic abc");
      break;
    }
    case 3: {
      static const std::vector<std::string> headers = {
          "Content-Length: -1",        "Content-Length: 99999999999999999999", "Content-Length: 1",
          "Transfer-Encoding: chunked", "Content-Type: multipart/form-data; boundary=", "Connection: close",
          "apikey: wrong",             "Expect: 100-continue",                 "Range: bytes=0-1,5-2"};
      const std::string h = pick(headers, rng);
      const auto colon = h.find(": ");
      // Half the time one existing header, such as Host or Content-Length, is dropped first; the
      // odd header is rendered unfixed so its length values survive.
      if (below(2, rng) && !p.headers.empty()) p.headers.erase(p.headers.begin() + static_cast<long>(below(p.headers.size(), rng)));
      p.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
      return render(p, false);
    }
    case 4: {
      static const std::vector<std::string> queries = {
          "?grant_type=", "?grant_type=password&grant_type=pkce", "?id=eq.", "?id=neq.x", "?select=*,*",
          "?select=nope", "?select=", "?%zz=1", "?a=" + std::string(5000, 'b'), "?provider=google&redirect_to=x"};
      const auto q = p.request_line.find('?');
      const auto sp = p.request_line.rfind(' ');
      if (sp == std::string::npos || sp == 0) break;
      // Keeps the method and path up to the '?' or the last space, then swaps the query. Example:
      // "GET /p?id=eq.x HTTP/1.1" can become "GET /p?select= HTTP/1.1". A request line without a
      // usable space is left unchanged.
      std::string target = p.request_line.substr(0, q != std::string::npos && q < sp ? q : sp);
      p.request_line = target + pick(queries, rng) + p.request_line.substr(sp);
      break;
    }
    default: return byte_edit(render(p), rng, corpus);
  }
  return render(p);
}

size_t fuzz_requests(FuzzTarget& target, uint64_t seed, std::chrono::milliseconds budget, size_t max_runs,
                     const std::function<void(const FuzzFault&)>& on_fault) {
  // Each run picks an entry, mutates it one to three times, and has the target answer it; the
  // inputs drawn depend on the seed and on which answers grew the corpus.
  std::mt19937_64 rng(seed);
  std::vector<std::string> corpus = target.seeds();
  const auto end = std::chrono::steady_clock::now() + budget;
  size_t runs = 0;
  for (; runs < max_runs && std::chrono::steady_clock::now() < end; ++runs) {
    std::string input = pick(corpus, rng);
    const size_t rounds = 1 + below(3, rng);
    for (size_t i = 0; i < rounds; ++i) input = mutate(input, rng, corpus);
    const std::string answer = target.answer(input);
    if (auto fault = fault_in_answer(answer)) {
      on_fault({input, *fault});
      // A faulting input is reported and is never added to the corpus.
      continue;
    }
    // Inputs that got past the first checks breed further (a small pool).
    if (answer.starts_with("HTTP/1.1 2") && input.size() < 20000) {
      if (corpus.size() < 200) {
        corpus.push_back(std::move(input));
      } else {
        // Past 200 entries a random non-seed slot is overwritten, so seeds are never replaced.
        // Example: with 14 seeds the slot is 14 plus a value below 186.
        corpus[target.seeds().size() + below(corpus.size() - target.seeds().size(), rng)] = std::move(input);
      }
    }
  }
  return runs;
}

std::string printable(std::string_view text, size_t max) {
  std::string out;
  // The length check runs before each byte, so an escape can push the output up to three
  // characters past max. The "..." marker is decided by the input's length.
  for (size_t i = 0; i < text.size() && out.size() < max; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace testsupport
