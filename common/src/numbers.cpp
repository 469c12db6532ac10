/*
 * Converts JSON number literals to integers and floating-point values, and writes doubles back as
 * decimal text. The readers return no value for text outside the JSON grammar or for a magnitude
 * too large for the type, while a floating-point value too small to represent becomes a signed
 * zero. Floating-point reading first tries an exact shortcut on literals with few digits, then
 * falls back to a grammar check followed by std::from_chars. Writing takes the shortest round-trip
 * digits and lays them out in plain or exponent form. The conversions do not depend on the locale.
 */
#include "vorn/numbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vorn {
namespace {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True for a complete JSON number literal; `integer` is set when it has
// neither fraction nor exponent.
bool is_json_number(std::string_view s, bool* integer) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero ends the integer part at once, so in "01" the scan stops at the 1 and the final
  // length test fails.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  *integer = i == n;
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  return i == n;
}

// For a valid literal of a non-zero value: true when its magnitude is at least
// 1, i.e. a range error while converting it can only be an overflow.
bool magnitude_at_least_one(std::string_view s) {
  // Works out the decimal exponent of the first non-zero digit, then adds the written exponent.
  // For "0.00123e5" the digit 1 gives -3, and adding 5 gives 2, so the magnitude is at least 1
  // (the value is 123). For "1e-400" the sum is -400.
  size_t i = s[0] == '-' ? 1 : 0;
  int64_t mag = 0;  // decimal exponent of the first significant digit
  bool found = false;
  size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  size_t int_end = i;
  for (size_t k = int_start; k < int_end; ++k) {
    if (s[k] != '0') {
      mag = static_cast<int64_t>(int_end - k) - 1;
      found = true;
      break;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < s.size() && is_digit(s[i])) {
      if (!found && s[i] != '0') {
        mag = -static_cast<int64_t>(i - frac_start) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    int64_t exp = 0;
    for (; i < s.size(); ++i) {
      // Digits stop accumulating once exp reaches 1000000000, which keeps a very long exponent
      // from overflowing while its sign still decides the outcome.
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    mag += neg ? -exp : exp;
  }
  return mag >= 0;
}

// A literal split into sign, up to 19 significant digits and a decimal
// exponent, for the exact conversions below.
struct ShortDecimal {
  bool valid = false;  // a JSON number with at most 19 significant digits
  bool negative = false;
  uint64_t mantissa = 0;
  int64_t exponent = 0;  // value = mantissa * 10^exponent
};

// Returning early leaves valid false, which covers both malformed text and literals too long for
// this form. The caller must therefore test valid before using the other fields.
ShortDecimal split_short(std::string_view s) {
  ShortDecimal d;
  size_t n = s.size();
  d.negative = n > 0 && s[0] == '-';
  // The flag doubles as the start index: 1 after a minus sign, otherwise 0.
  size_t i = d.negative;
  if (i >= n || !is_digit(s[i]) || (s[i] == '0' && i + 1 < n && is_digit(s[i + 1]))) return d;
  int significant = 0;
  for (; i < n && is_digit(s[i]); ++i) {
    // Leading zeros do not count as significant, so "0.00012" uses two of the 19 digits. Trailing
    // zeros do count.
    if (d.mantissa == 0 && s[i] == '0') continue;
    // Nineteen digits stay below 10^19, which fits in 64 unsigned bits; a twentieth might not.
    if (++significant > 19) return d;
    d.mantissa = d.mantissa * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !is_digit(s[i])) return d;
    for (; i < n && is_digit(s[i]); ++i) {
      // The exponent drops for skipped zeros too, because they still shift the value: "0.05"
      // becomes mantissa 5 with exponent -2.
      d.exponent -= 1;
      if (d.mantissa == 0 && s[i] == '0') continue;
      if (++significant > 19) return d;
      d.mantissa = d.mantissa * 10 + static_cast<uint64_t>(s[i] - '0');
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || !is_digit(s[i])) return d;
    int64_t e = 0;
    for (; i < n && is_digit(s[i]); ++i) {
      if (e > 100000) return d;  // leave huge exponents to the general path
      e = e * 10 + (s[i] - '0');
    }
    // The written exponent is added to the one from the fraction: "12.5e3" has mantissa 125 and
    // exponent -1 + 3 = 2.
    d.exponent += neg ? -e : e;
  }
  d.valid = i == n;
  return d;
}

template <typename F>
struct FastPath;
// A float holds every integer up to 2^24 exactly. It also holds 10^10 exactly, because 5^10 =
// 9765625 is below 2^24 and the remaining factor is a power of two; 5^11 is already too large.
template <>
struct FastPath<float> {
  static constexpr uint64_t kMaxMantissa = uint64_t{1} << 24;
  static constexpr int kMaxExponent = 10;
};
// The same reasoning with 53 bits: 5^22 is below 2^53 and 5^23 is not.
template <>
struct FastPath<double> {
  static constexpr uint64_t kMaxMantissa = uint64_t{1} << 53;
  static constexpr int kMaxExponent = 22;
};

// Exact only up to the type's kMaxExponent, where each intermediate product is representable as
// well.
template <typename F>
constexpr F power_of_ten(int e) {
  F p = 1;
  for (int i = 0; i < e; ++i) p *= 10;
  return p;
}

template <typename F>
std::optional<F> read_nearest(std::string_view literal) {
  // Exact fast path: when the digits and the power of ten are both exact in
  // F, one IEEE multiplication or division rounds the true value once.
  ShortDecimal d = split_short(literal);
  if (d.valid && d.mantissa <= FastPath<F>::kMaxMantissa &&
      d.exponent >= -FastPath<F>::kMaxExponent && d.exponent <= FastPath<F>::kMaxExponent) {
    static constexpr auto kPowers = [] {
      std::array<F, FastPath<F>::kMaxExponent + 1> p{};
      for (int i = 0; i <= FastPath<F>::kMaxExponent; ++i) p[i] = power_of_ten<F>(i);
      return p;
    }();
    F v = static_cast<F>(d.mantissa);
    // Negative exponents divide by a positive power, since 0.1 and its like are not exact in
    // binary: "1.5" is computed as 15 / 10.
    v = d.exponent >= 0 ? v * kPowers[d.exponent] : v / kPowers[-d.exponent];
    // The sign is applied last, so "-0" yields negative zero.
    return d.negative ? -v : v;
  }

  bool integer = false;
  // The grammar check must come before from_chars, which would also take "inf", "nan" or "01".
  if (!is_json_number(literal, &integer)) return std::nullopt;
  F v{};
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec == std::errc()) {
    return ptr == literal.data() + literal.size() ? std::optional<F>(v) : std::nullopt;
  }
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // The standard reports overflow and underflow alike; only the first is an error.
  if (magnitude_at_least_one(literal)) return std::nullopt;
  return literal[0] == '-' ? -F(0) : F(0);
}

// A minus sign is refused outright, so "-0" gives no value here although parse_int64 reads it as
// 0. A value too large for U is refused too, such as 4294967296 for 32 bits.
template <typename U>
std::optional<U> read_unsigned(std::string_view literal) {
  if (literal.empty() || literal[0] == '-') return std::nullopt;
  bool integer = false;
  if (!is_json_number(literal, &integer) || !integer) return std::nullopt;
  U v{};
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> parse_int64(std::string_view literal) {
  bool integer = false;
  if (!is_json_number(literal, &integer) || !integer) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_uint64(std::string_view literal) {
  return read_unsigned<uint64_t>(literal);
}

std::optional<uint32_t> parse_uint32(std::string_view literal) {
  return read_unsigned<uint32_t>(literal);
}

std::optional<float> read_float32_nearest(std::string_view literal) {
  return read_nearest<float>(literal);
}

std::optional<double> parse_double(std::string_view literal) {
  return read_nearest<double>(literal);
}

// Rounds twice, first to double and then to float, so it can differ from read_float32_nearest in
// the last bit. For "1.000000059604644775390626" the double lands exactly halfway between two
// floats and the cast goes to 1, while direct rounding goes to the next float up.
std::optional<float> read_float32_via_double(std::string_view literal) {
  std::optional<double> d = read_nearest<double>(literal);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

// Expects a finite v, since the parsing below relies on the exponent that scientific form gives
// such values.
void append_result_number(std::string& out, double v) {
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", "2e+00".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  size_t nd = 0;
  // Collects the digits without the point: "1.5e-07" leaves "15" in digits and -7 in e.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  if (neg_exp) e = -e;

  // Plain notation covers magnitudes from 1e-5 up to but not including 1e16, as well as zero,
  // which prints as "0.0".
  if (e >= -5 && e <= 15) {
    if (e >= 0) {
      size_t int_digits = static_cast<size_t>(e) + 1;
      // Positions past the available digits are filled with zeros: 1500 has digits "15" and e = 3,
      // giving "1500" and then ".0". With digits "125" and e = 1 the result is "12.5".
      for (size_t i = 0; i < int_digits; ++i) out += i < nd ? digits[i] : '0';
      out += '.';
      if (nd > int_digits) {
        out.append(digits + int_digits, nd - int_digits);
      } else {
        out += '0';
      }
    } else {
      out += "0.";
      // For 0.00015, e is -4, so three zeros go between the point and the digits "15".
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(digits, nd);
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, nd - 1);
  }
  out += neg_exp ? "e-" : "e+";
  char exp_buf[8];
  // Writing the exponent afresh drops its zero padding, so "1.5e-07" comes out as "1.5e-7".
  auto [exp_end, exp_ec] = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, neg_exp ? -e : e);
  (void)exp_ec;
  out.append(exp_buf, exp_end);
}

std::string format_result_number(double v) {
  std::string s;
  append_result_number(s, v);
  return s;
}

}  // namespace vorn
