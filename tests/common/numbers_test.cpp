/*
 * Checks how number text is read and written at the edges of each type. The integer readers accept
 * plain JSON integers only. Floats have two readers that can differ in the last bit: one rounds
 * the decimal straight to float, the other goes through double and then narrows. A randomised
 * comparison with strtof and strtod backs the hand-picked cases, and the writer is checked by its
 * exact text and by reading that text back.
 */
#include "vorn/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace {

TEST(Numbers, IntegerReaders) {
  EXPECT_EQ(parse_int64("0"), 0);
  EXPECT_EQ(parse_int64("-0"), 0);
  EXPECT_EQ(parse_int64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_int64("9223372036854775807"), INT64_MAX);
  // The first entry is one above INT64_MAX. The rest are forms that are not a JSON integer,
  // including whole values such as 1.0 and 1e3, a leading zero and a trailing space.
  for (const char* bad : {"9223372036854775808", "1.0", "1e3", "01", "+1", "", "-", "1 "}) {
    EXPECT_FALSE(parse_int64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_uint64("18446744073709551615"), UINT64_MAX);
  // Even -0 is refused here, although the signed reader takes it as 0.
  for (const char* bad : {"18446744073709551616", "-1", "-0", "5.0", "1e3", "2.5", "\"3\""}) {
    EXPECT_FALSE(parse_uint64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_uint32("4294967295"), UINT32_MAX);
  EXPECT_FALSE(parse_uint32("4294967296").has_value());
  EXPECT_FALSE(parse_uint32("-1").has_value());
}

TEST(Numbers, CoordinatorFloatReaderRoundsOnce) {
  EXPECT_EQ(read_float32_nearest("0.1"), 0.1f);
  // 2^24 + 1 lies halfway between the floats 16777216 and 16777218.
  EXPECT_EQ(read_float32_nearest("16777217"), 16777216.0f);  // tie goes to even
  EXPECT_EQ(read_float32_nearest("3.4028235e38"), std::numeric_limits<float>::max());
  // Just below the point where rounding reaches infinity.
  EXPECT_EQ(read_float32_nearest("3.4028235677973366e38"), std::numeric_limits<float>::max());
  EXPECT_FALSE(read_float32_nearest("3.4028236e38").has_value());
  EXPECT_FALSE(read_float32_nearest("1e39").has_value());
  EXPECT_FALSE(read_float32_nearest("-1e39").has_value());
  EXPECT_FALSE(read_float32_nearest("1e999999999999999999999").has_value());
  EXPECT_EQ(read_float32_nearest("1e-50"), 0.0f);
  // Negative zero compares equal to zero, so only the sign bit shows that the sign survived the
  // underflow.
  EXPECT_TRUE(std::signbit(*read_float32_nearest("-1e-50")));
  EXPECT_EQ(read_float32_nearest("1e-999999999999999999999"), 0.0f);
  // The zeros and the exponent must be weighed together: 1e-50 times 1e10 is 1e-40, a subnormal
  // float, although the digits without the exponent would underflow to zero.
  EXPECT_EQ(read_float32_nearest("0.00000000000000000000000000000000000000000000000001e10"),
            1e-40f);
  EXPECT_EQ(read_float32_nearest("1e-45"), std::numeric_limits<float>::denorm_min());
  // The smallest float is about 1.4e-45 and half of it about 7.006e-46, so 7e-46 falls just below
  // the halfway point and becomes zero.
  EXPECT_EQ(read_float32_nearest("7e-46"), 0.0f);
  // The reverse case: the digits alone are 1e39, too large for a float, but the exponent brings
  // the value back to 1e29.
  EXPECT_EQ(read_float32_nearest("1000000000000000000000000000000000000000e-10"), 1e29f);
  EXPECT_FALSE(read_float32_nearest("nan").has_value());
  EXPECT_FALSE(read_float32_nearest("inf").has_value());
  EXPECT_FALSE(read_float32_nearest("1.").has_value());
}

TEST(Numbers, WorkerReadsDoubleThenNarrows) {
  // Just above the midpoint between 1 and the next float: one rounding goes
  // up, rounding to double first lands exactly on the midpoint, then to even.
  const char* text = "1.0000000596046448";
  EXPECT_EQ(read_float32_nearest(text), 1.00000011920928955078125f);
  EXPECT_EQ(read_float32_via_double(text), 1.0f);

  // 1e39 fits a double, so this reader succeeds and the narrowing gives infinity;
  // read_float32_nearest refuses the same text. Only text beyond the range of double is refused
  // here.
  EXPECT_TRUE(std::isinf(*read_float32_via_double("1e39")));
  EXPECT_FALSE(read_float32_via_double("1e400").has_value());
  EXPECT_EQ(read_float32_via_double("1e-400"), 0.0f);
  EXPECT_EQ(read_float32_via_double("2"), 2.0f);
  EXPECT_EQ(parse_double("5e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(parse_double("2e-324"), 0.0);
  EXPECT_FALSE(parse_double("1.8e308").has_value());
}

TEST(Numbers, ReadersAgreeWithCorrectlyRoundedLibc) {
  // Short decimals take an exact shortcut; long ones the general path. Both
  // must round like the C library's correctly rounded strtof / strtod.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (rng() % 2) text += '-';
    // Every third number has up to 17 digits, which can exceed the 2^53 up to which a double holds
    // every integer; the others stay below 20 million.
    text += std::to_string(rng() % (i % 3 == 0 ? 100000000000000000ull : 20000000ull));
    if (rng() % 2) {
      text += '.';
      text += std::to_string(rng() % 1000000);
    }
    if (rng() % 3 == 0) {
      text += 'e';
      // Exponents run from -40 to 39, so floats can overflow or underflow, while values stay far
      // inside the range of double and need no infinity check for d.
      text += std::to_string(static_cast<int>(rng() % 80) - 40);
    }
    float f = std::strtof(text.c_str(), nullptr);
    double d = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(parse_double(text), d) << text;
    // On overflow strtof returns infinity where the reader returns no value, so the two are
    // matched up here.
    if (std::isinf(f)) {
      ASSERT_FALSE(read_float32_nearest(text).has_value()) << text;
      continue;
    }
    ASSERT_EQ(read_float32_nearest(text), f) << text;
    ASSERT_EQ(std::signbit(*read_float32_nearest(text)), std::signbit(f)) << text;
  }
}

struct FormCase {
  double value;
  std::string text;
};

TEST(Numbers, ResultNumberForm) {
  // Plain notation covers 1e-5 up to but not including 1e16, and whole numbers there get a
  // trailing .0. Outside that range an exponent is used, with a plus sign when positive. Widened
  // floats show the digits of the double: 0.1f gives 0.10000000149011612.
  const std::vector<FormCase> cases = {
      {static_cast<double>(0.1f + 0.2f), "0.30000001192092896"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {3.5, "3.5"},
      {0.25, "0.25"},
      {0.001953125, "0.001953125"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e+38"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_result_number(c.value), c.text);
    // The text reads back as the same double.
    EXPECT_EQ(parse_double(c.text), c.value) << c.text;
  }
  std::string out = "[";
  append_result_number(out, 1.0);
  EXPECT_EQ(out, "[1.0");
}

}  // namespace
}  // namespace vorn
