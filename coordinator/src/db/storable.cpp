#include "db/storable.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::db {
namespace {

// numeric keeps its display scale in 14 bits and the weight of its leading
// base-10000 digit in 16 bits, and its input refuses any exponent from
// INT_MAX / 2 on before looking at the digits.
constexpr int64_t kMaxScale = 16383;
// Weight 32767 holds leading digits from 10^131068 up to 10^131071.
constexpr int64_t kMaxLeadingExponent = 4 * 32767 + 3;
constexpr int64_t kExponentLimit = 1073741823;  // INT_MAX / 2

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool text_storable(std::string_view s) {
  return s.find('\0') == std::string_view::npos;
}

bool numeric_storable(std::string_view literal) {
  size_t i = 0, n = literal.size();
  if (i < n && literal[i] == '-') ++i;
  int64_t int_digits = 0, frac_digits = 0;
  int64_t first_nonzero = -1;  // index among all mantissa digits
  for (; i < n && is_digit(literal[i]); ++i, ++int_digits) {
    if (first_nonzero < 0 && literal[i] != '0') first_nonzero = int_digits;
  }
  if (i < n && literal[i] == '.') {
    for (++i; i < n && is_digit(literal[i]); ++i, ++frac_digits) {
      if (first_nonzero < 0 && literal[i] != '0') first_nonzero = int_digits + frac_digits;
    }
  }
  int64_t exponent = 0;
  if (i < n && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = i < n && literal[i] == '-';
    if (i < n && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < n && is_digit(literal[i]); ++i) {
      // Saturate: anything at the limit is refused whatever its length.
      exponent = std::min(exponent * 10 + (literal[i] - '0'), kExponentLimit);
    }
    if (negative) exponent = -exponent;
  }
  if (exponent >= kExponentLimit || exponent <= -kExponentLimit) return false;
  if (std::max<int64_t>(0, frac_digits - exponent) > kMaxScale) return false;
  if (first_nonzero < 0) return true;  // zero: no weight to keep
  return int_digits - 1 - first_nonzero + exponent <= kMaxLeadingExponent;
}

bool jsonb_storable(const json::Value& value) {
  std::vector<json::Value> pending{value};
  while (!pending.empty()) {
    json::Value v = pending.back();
    pending.pop_back();
    switch (v.type()) {
      case json::Type::kString:
        if (!text_storable(v.string_value())) return false;
        break;
      case json::Type::kNumber:
        if (!numeric_storable(v.number_text())) return false;
        break;
      case json::Type::kArray:
        for (const json::Value& e : v.elements()) pending.push_back(e);
        break;
      case json::Type::kObject:
        for (const json::Member& m : v.members()) {
          if (!text_storable(m.key)) return false;
          pending.push_back(m.value);
        }
        break;
      case json::Type::kNull:
      case json::Type::kBool:
        break;
    }
  }
  return true;
}

}  // namespace vorn::db
