/*
 * Orders version texts. compare_versions splits each text into a dotted core and an optional
 * pre-release, then compares the cores as lists of numbers from parse_version_numbers. Only on a
 * tie does it look at the pre-release: a release sorts above any pre-release, and two pre-releases
 * compare identifier by identifier.
 */
#include "store/version.hpp"

#include <algorithm>
#include <string>

namespace store {
namespace {

// Unreadable pieces give 0: "" and "1a" read 0, "+2" reads 2, and a value that would pass
// UINT64_MAX also reads 0.
uint64_t piece_value(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Always yields at least one piece: "" gives one empty piece, and "1." gives "1" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// On an equal prefix the shorter list is smaller, so [1,4] < [1,4,0].
int compare_lists(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

struct Parts {
  std::string_view core;
  std::string_view pre;  // empty: a release
};

// The core ends at the first "-" or "+" that does not open a dotted piece
// (a piece may start with "+", as in "1.+2").
Parts split_version(std::string_view v) {
  // Starts at index 1, so a leading "-" or "+" stays in the core. For "1.2.3-rc.1+b7" the core is
  // "1.2.3" and pre is "rc.1", while "1.2+b7" has no pre-release.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '-' || v[i] == '+') && v[i - 1] != '.') {
      Parts p{v.substr(0, i), {}};
      if (v[i] == '-') {
        auto rest = v.substr(i + 1);
        p.pre = rest.substr(0, rest.find('+'));
      }
      return p;
    }
  }
  return {v, {}};
}

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int compare_pre(std::string_view a, std::string_view b) {
  auto x = split(a, '.'), y = split(b, '.');
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool nx = numeric(x[i]), ny = numeric(y[i]);
    if (nx && ny) {
      // Compare as numbers without overflow: longer (sans leading zeros) is larger.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
      };
      auto sx = strip(x[i]), sy = strip(y[i]);
      // With "beta.2" against "beta.10", "2" is compared with "10"; the shorter one is the smaller
      // number.
      if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
      if (int c = sx.compare(sy)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, more identifiers is larger, so "alpha" < "alpha.1".
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

std::vector<uint64_t> parse_version_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  for (auto piece : split(text, '.')) out.push_back(piece_value(piece));
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  const Parts pa = split_version(a), pb = split_version(b);
  if (int c = compare_lists(parse_version_numbers(pa.core), parse_version_numbers(pb.core))) return c;
  if (pa.pre.empty() && pb.pre.empty()) return 0;
  if (pa.pre.empty()) return 1;
  if (pb.pre.empty()) return -1;
  return compare_pre(pa.pre, pb.pre);
}

}  // namespace store
