/*
 * Parses JSON through nlohmann's callback parser, which reports container starts and ends and each
 * key as it reads them; parse_checked uses those events to stop at deep nesting and, for
 * parse_strict, at a repeated key, turning each cause into a Result error. The typed readers check
 * the stored kind before converting and phrase refusals through describe, and the float formatters
 * build on std::to_chars shortest output.
 */
#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace support {
namespace {

struct DuplicateKey {
  std::string key;
};

struct TooDeep {};

Result<json> parse_checked(std::string_view text, bool refuse_duplicates) {
  // One key set per object still open, innermost last; pushed only when duplicates are refused, so
  // otherwise it stays empty and object_end pops nothing.
  std::vector<std::set<std::string>> seen;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
        // Throwing, rather than returning false, stops reading the rest of the text at once; the
        // catch below turns it into the nesting error.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        if (refuse_duplicates) seen.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        if (!refuse_duplicates) break;
        // A key event comes only inside an open object, so back() is that object's set:
        // {"a":1,"b":{"a":2},"a":3} passes the inner a but fails on the third.
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return fail("nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  } catch (const DuplicateKey& d) {
    return fail("duplicate field `" + d.key + "`");
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return fail(what);
  }
}

}  // namespace

Result<json> parse_strict(std::string_view text) { return parse_checked(text, true); }

Result<json> parse_document(std::string_view text) { return parse_checked(text, false); }

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // A number read as infinity (1e400) is spelled inf or -inf here, since format_f64 would give
      // null for it.
      return "floating point `" + (std::isfinite(d) ? format_f64(d) : std::string(d < 0 ? "-inf" : "inf")) + "`";
    }
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

namespace {

std::unexpected<Error> invalid_type(const json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

}  // namespace

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return fail("invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return invalid_type(v, "u64");
}

Result<uint32_t> read_u32(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // The sign is checked through int64_t first so -1 is refused rather than read as a huge
    // unsigned; 5000000000 passes that and fails the range check, both giving "invalid value"
    // rather than "invalid type".
    if (v.is_number_unsigned() || v.get<int64_t>() >= 0) {
      auto u = v.get<uint64_t>();
      if (u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(u);
    }
    return fail("invalid value: " + describe(v) + ", expected u32");
  }
  return invalid_type(v, "u32");
}

Result<float> read_f32(const json& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  // A number beyond the float range (1e39, or 1e400 read as infinity) would
  // become infinity, which no JSON writer can give back.
  const double d = v.get<double>();
  // Written as a negated <= so NaN, for which every comparison is false, is refused too.
  if (!(std::fabs(d) <= std::numeric_limits<float>::max()))
    return fail("invalid value: " + describe(v) + ", expected f32");
  return static_cast<float>(d);
}

namespace {

template <class F>
std::string shortest(F value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  // to_chars gives the shortest round-trip text, which for whole numbers has no point: 2 becomes
  // 2.0, while 1e+20 has an exponent and is kept.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string format_f32(float value) { return shortest(value); }

json f32_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  // The float's shortest text (0.3 for 0.3f) read back as a double gives the double nearest that
  // text, the value a reader of format_f32's output gets.
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, written.ptr, d);
  return d;
}
std::string format_f64(double value) { return shortest(value); }

std::string quote(std::string_view text) {
  // The replace handler puts a replacement character where text is not valid UTF-8 instead of
  // throwing; ensure_ascii false keeps other characters unescaped.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace support
