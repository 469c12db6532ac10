#include "vorn/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

TEST(Utf8, ValidityAndDecoding) {
  struct Case {
    std::string bytes;
    size_t length;  // of the first sequence; 0 when invalid
    char32_t cp;
  };
  const std::vector<Case> cases = {
      {"a", 1, U'a'},
      {"\xC2\xA0", 2, 0xA0},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xA0", 0, 0},          // overlong space
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},  // cut short
      {"\x80", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8_decode(c.bytes, &cp), c.length) << c.bytes;
    if (c.length > 0) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    }
    EXPECT_EQ(is_valid_utf8("x" + c.bytes + "y"), c.length == c.bytes.size()) << c.bytes;
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8, LossyReplacesEachMaximalInvalidRunOnce) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // A cut-short sequence is one replacement; a byte that cannot start one is
  // one replacement each.
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeWhiteSpace, TrimAndBlankUseTheWholeSet) {
  const std::string all =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
      "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_TRUE(is_blank(all));
  EXPECT_EQ(trim_space(all + "x y" + all), "x y");
  // U+200B and U+FEFF are not white space; neither is a broken sequence.
  EXPECT_EQ(trim_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_space(" x\xE3\x80"), "x\xE3\x80");
  EXPECT_EQ(trim_space(all), "");
  EXPECT_EQ(space_length("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(space_length("x "), 0u);
}

TEST(Uuid, TextForm) {
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-42661417400F"));
  for (const char* bad :
       {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456_426614174000", "123e4567-e89b-12d3-a456-42661417400g",
        "{23e4567-e89b-12d3-a456-42661417400}"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorn
