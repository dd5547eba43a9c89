#pragma once
// JSON reading with the strictness the stored files and command arguments
// need (a member given twice is refused), typed readers whose refusal reasons
// name what was found and what was expected, and number formatting.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace support {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Containers nested deeper than this are refused by both readers below, so a
// hostile document cannot exhaust the stack of code that walks the value.
inline constexpr int kMaxJsonDepth = 64;

// One JSON value followed only by white space; an object with a key given
// twice is refused ("duplicate field `name`").
Result<json> parse_strict(std::string_view text);

// The same for answers of other services: a key given twice keeps its last
// value. Not JSON, or nested too deep: the error.
Result<json> parse_document(std::string_view text);

// How a value is named in refusal reasons: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
std::string describe(const json& value);

// Typed readers. The error message is the reason alone, e.g.
// "invalid type: string \"true\", expected a boolean".
Result<bool> read_bool(const json& value);
Result<std::string> read_string(const json& value);
Result<uint64_t> read_u64(const json& value);
Result<uint32_t> read_u32(const json& value);
// A number within the 32-bit float range ("invalid value: ..." beyond it).
Result<float> read_f32(const json& value);

// Shortest decimal text that reads back to the same value, with ".0" for
// whole numbers (2.0, 0.1, 0.8125).
std::string format_f32(float value);
std::string format_f64(double value);

// The number format_f32's text reads back as (0.1 for 0.1f, not the float's
// exact 0.100000001490116...); null when the value is not finite.
json f32_number(float value);

// A JSON string literal of `text` (quotes and escapes included).
std::string quote(std::string_view text);

}  // namespace support
