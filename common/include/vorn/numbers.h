// Reading JSON number literals, and the worker's result number form.
//
// Every reader takes a literal as the JSON reader keeps it (Value::number_text)
// and returns nullopt for anything outside its rule; none throws or allocates.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// A JSON integer without fraction or exponent within int64 ("-0" is 0).
std::optional<int64_t> parse_int64(std::string_view literal);

// A JSON integer without sign, fraction or exponent within uint64
// (the worker's `iterations` and `lease_seconds`; "-0" and "-1" are refused).
std::optional<uint64_t> parse_uint64(std::string_view literal);

// As parse_uint64, within uint32 (the worker's `attempt`).
std::optional<uint32_t> parse_uint32(std::string_view literal);

// Coordinator rule: the decimal value rounded once, straight to the nearest
// float (ties to even). nullopt when it rounds beyond the float range;
// values too small become (signed) zero or the nearest subnormal.
std::optional<float> read_float32_nearest(std::string_view literal);

// Any JSON number as the nearest double; nullopt when beyond the double range
// (1e400). Underflow gives zero or the nearest subnormal.
std::optional<double> parse_double(std::string_view literal);

// Worker rule: parse_double, then narrowed to the nearest float. The float may
// be infinite (1e39); the caller refuses that. nullopt as for parse_double.
std::optional<float> read_float32_via_double(std::string_view literal);

// Worker's result number form: the shortest decimal that reads back as `v`.
// Decimal exponent e of the first significant digit from -5 to 15: positional,
// whole values end in ".0" (2.0, 100.0, 0.001953125, 0.30000001192092896);
// otherwise d[.ddd]e+X / e-X (1e+16, 1.5e-7). Zero is "0.0" or "-0.0".
// `v` must be finite.
void append_result_number(std::string& out, double v);
std::string format_result_number(double v);

}  // namespace vorn
