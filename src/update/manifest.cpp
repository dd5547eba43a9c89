/*
 * Parses and validates the JSON update manifest into an UpdateRecord. The text must be strict JSON
 * holding an object. `version` is stripped of leading "v"s and must be a three-part semantic
 * version. The optional `notes` and `pub_date` are read, and pub_date must be a valid RFC 3339
 * date-time. `url` and `signature` come from the top level, or from the first entry in `platforms`
 * that matches the caller's target order. The version and date checks are also public on their
 * own.
 */
#include "update/manifest.hpp"

#include <algorithm>
#include <cctype>

#include "support/json.hpp"

namespace update {
namespace {

using support::json;

// Prefixes every format error with the same lead text. A missing platform entry or an unset url or
// signature uses support::fail with its own wording instead.
support::Error unreadable(const std::string& reason) {
  return support::Error("the update manifest could not be read: " + reason);
}

bool digits(std::string_view s) {
  // Casting to unsigned char keeps isdigit defined for bytes above 127.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "0" passes and "07" is refused.
bool numeric_identifier(std::string_view s) { return digits(s) && (s.size() == 1 || s.front() != '0'); }

// Splits on dots. Every piece must be non-empty and contain only letters, digits and '-'. For
// example, "rc.1" passes, while "rc..1" and "1." fail on an empty piece. With the flag set, "01"
// is refused but "0a" is allowed, since it is not all digits.
bool identifiers(std::string_view s, bool numbers_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // On the last piece `dot` is npos, and a length of npos takes the rest of the text.
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    if (!std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
      return false;
    if (numbers_without_leading_zero && digits(id) && !numeric_identifier(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Reads an optional text member: absent and null are none.
support::Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A non-string value is an error, while absent and null both give nullopt.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  auto s = support::read_string(*it);
  if (!s) return std::unexpected(unreadable(std::string("`") + key + "`: " + s.error().message));
  return *s;
}

}  // namespace

// The architecture is fixed at compile time. The "-app" entry comes first so that it wins when a
// manifest lists both.
std::vector<std::string> platform_targets() {
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#elif defined(__i386__)
  const std::string arch = "i686";
#else
  const std::string arch = "unknown";
#endif
  const std::string base = "linux-" + arch;
  return {base + "-app", base};
}

// The build part after the first '+' is cut off first, then the pre-release part after the first
// '-' of what remains. For example, "1.0.0-rc.1+b-2" gives build "b-2", pre "rc.1" and core
// "1.0.0", so a '-' inside the build part is not read as a pre-release.
bool is_semantic_version(std::string_view text) {
  std::string_view build, pre;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    if (!identifiers(build, false)) return false;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (!identifiers(pre, true)) return false;
    text = text.substr(0, dash);
  }
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Each core part must be numeric, without a leading zero, and at most 19 digits, and there
    // must be exactly three parts. So "1.2" and "1.02.3" both fail.
    if (!numeric_identifier(piece) || piece.size() > 19) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_rfc3339(std::string_view s) {
  // Reads exactly `len` digits at `pos` and returns their value when it lies in [lo, hi]. A short
  // string, a non-digit or an out-of-range value gives -1.
  auto num = [&](size_t pos, size_t len, int lo, int hi) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi ? v : -1;
  };
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  const int year = num(0, 4, 0, 9999), month = num(5, 2, 1, 12), day = num(8, 2, 1, 31);
  if (year < 0 || month < 0 || day < 0) return false;
  // The table allows February 29, and the leap test then refuses it outside leap years. For
  // example, 1900 is divisible by 100 but not by 400, so it is refused, while 2000 is accepted.
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // Seconds may be 60, which admits a leap second.
  if (num(11, 2, 0, 23) < 0 || num(14, 2, 0, 59) < 0 || num(17, 2, 0, 60) < 0) return false;
  size_t i = 19;
  // Fractional seconds need at least one digit after the dot.
  if (s[i] == '.') {
    const size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  // The offset must be exactly "±HH:MM" and must end the text. For example, in
  // "2024-05-01T12:00:00+02:00", i is 19 and the size is 25.
  return i + 6 == s.size() && s[i + 3] == ':' && num(i + 1, 2, 0, 23) >= 0 && num(i + 4, 2, 0, 59) >= 0;
}

support::Result<UpdateRecord> parse_manifest(std::string_view text, std::span<const std::string> targets) {
  auto parsed = support::parse_strict(text);
  if (!parsed) return std::unexpected(unreadable(parsed.error().message));
  const json& m = *parsed;
  if (!m.is_object()) return std::unexpected(unreadable("expected a JSON object, found " + support::describe(m)));

  UpdateRecord rec;
  auto version = m.find("version");
  if (version == m.end()) return std::unexpected(unreadable("missing field `version`"));
  auto v = support::read_string(*version);
  if (!v) return std::unexpected(unreadable("`version`: " + v.error().message));
  std::string_view bare = *v;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  if (!is_semantic_version(bare))
    return std::unexpected(unreadable("`version` " + support::quote(*v) + " is not a semantic version"));
  rec.version = std::string(bare);

  auto notes = optional_text(m, "notes");
  if (!notes) return std::unexpected(notes.error());
  rec.notes = *notes;
  auto pub_date = optional_text(m, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date))
    return std::unexpected(unreadable("`pub_date` " + support::quote(**pub_date) + " is not an RFC 3339 date"));
  rec.pub_date = *pub_date;

  // Starts from the top-level object, which is used when `platforms` is absent or null.
  const json* entry = &m;
  if (auto platforms = m.find("platforms"); platforms != m.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return std::unexpected(unreadable("`platforms`: expected a map, found " + support::describe(*platforms)));
    entry = nullptr;
    // The first target in the caller's order wins, even if later targets also appear.
    for (const auto& t : targets) {
      if (auto it = platforms->find(t); it != platforms->end()) {
        entry = &*it;
        rec.target = t;
        break;
      }
    }
    if (!entry) {
      std::string names;
      // Builds, for example, "`linux-x86_64-app` or `linux-x86_64`".
      for (const auto& t : targets) names += (names.empty() ? "`" : " or `") + t + "`";
      return support::fail("the update manifest has no entry for this platform (" + names + ")");
    }
    if (!entry->is_object())
      return std::unexpected(unreadable("`" + rec.target + "`: expected a map, found " + support::describe(*entry)));
  }
  auto url = optional_text(*entry, "url");
  if (!url) return std::unexpected(url.error());
  // A url or signature that is absent or null is reported as not set, which is separate from a
  // value of the wrong type.
  if (!*url) return support::fail("the `url` field was not set on the updater response");
  auto signature = optional_text(*entry, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return support::fail("the `signature` field was not set on the updater response");
  rec.url = **url;
  rec.signature = **signature;
  return rec;
}

}  // namespace update
