/*
 * Checks JSON output and timestamp text byte for byte. Strings go through append_string in two
 * escaping modes, documents through a Writer that places commas and colons itself, and ready-made
 * JSON through a compactor that drops spacing between tokens. The timestamp tests depend on the
 * process's TZ setting, so their fixture saves it before each test and puts it back afterwards.
 */
#include "vorn/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vorn/rfc3339.h"

namespace vorn::json {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(JsonWriter, EscapesStrings) {
  // The cut-short pair E2 80 gives two replacements, one for each byte, where utf8_lossy gives one
  // for such a run. U+2027 and U+202A sit just outside the escaped pair U+2028 and U+2029 and must
  // pass unchanged.
  const std::vector<EscapeCase> cases = {
      {"plain text", "\"plain text\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"a/b", "\"a/b\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The leading text shows that append_string adds to the buffer and does not replace its
    // content.
    std::string out = "prefix:";
    append_string(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.out) << c.in;
  }
}

TEST(JsonWriter, StandardEscapingLeavesHtmlAndLineSeparatorsAlone) {
  const std::vector<EscapeCase> cases = {
      {"<a>&", "\"<a>&\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\"\\\b\x01/", R"("\"\\\b\u0001/")"},
      {"a\xFFz", R"("a\ufffdz")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in, Escaping::kStandard);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string object;
  Writer w(&object, Escaping::kStandard);
  w.begin_object();
  w.key("<k>");
  w.string("a&b");
  w.end_object();
  EXPECT_EQ(object, R"({"<k>":"a&b"})");
}

TEST(JsonWriter, WriterPlacesCommasAndColons) {
  std::string out;
  Writer w(&out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.int64(-5);
  w.uint64(18446744073709551615ull);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // The digits are kept as given: going through a double would lose the trailing zero of 1.50.
  w.number_text("1.50");
  w.end_array();
  w.key("b<");
  w.boolean(true);
  w.key("c");
  w.null();
  w.key("d");
  EXPECT_TRUE(w.compacted("{ \"x\" : [ 1 , 2 ] }"));
  w.key("e");
  w.raw("[0]");
  w.key("f");
  w.string("s");
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"a":[-5,18446744073709551615,{},[],1.50],"b\u003c":true,"c":null,"d":{"x":[1,2]},"e":[0],"f":"s"})");
}

TEST(JsonWriter, CompactsAndEscapesPassThroughJson) {
  std::string out;
  EXPECT_TRUE(append_compacted(
      out, " {\n  \"a b\" : [ 1 ,\t2.50 ],\r\n \"c\": \"<&>\\n\\u003c\\\"x\\\"\xE2\x80\xA8\" } "));
  EXPECT_EQ(out, R"({"a b":[1,2.50],"c":"\u003c\u0026\u003e\n\u003c\"x\"\u2028"})");

  // Invalid input leaves the output untouched.
  out = "kept";
  EXPECT_FALSE(append_compacted(out, "{\"a\":}"));
  EXPECT_FALSE(append_compacted(out, "1 2"));
  EXPECT_FALSE(append_compacted(out, ""));
  EXPECT_EQ(out, "kept");

  std::string w_out;
  Writer w(&w_out);
  w.begin_array();
  // A refused fragment must leave no comma state behind, so the next value gives [1] and not [,1].
  EXPECT_FALSE(w.compacted("[1"));
  w.int64(1);
  w.end_array();
  EXPECT_EQ(w_out, "[1]");
}

class Rfc3339Test : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes up the new TZ value here; localtime_r, for one, need not read it again
    // by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // No value means TZ was unset, which TearDown restores with unsetenv. A TZ set to the empty
  // string is a different state and is put back as such.
  std::optional<std::string> saved_;
};

TEST_F(Rfc3339Test, FormatsFractionAndOffset) {
  SetZone("UTC0");
  EXPECT_EQ(rfc3339_micros(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_micros(1700000000123450), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(rfc3339_micros(1700000000000001), "2023-11-14T22:13:20.000001Z");
  EXPECT_EQ(rfc3339_nanos(1700000000123456789), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(rfc3339_nanos(1700000000100000000), "2023-11-14T22:13:20.1Z");
  // One microsecond before the epoch must round down to second -1 with a fraction of 999999;
  // division that truncates toward zero would give second 0.
  EXPECT_EQ(rfc3339_micros(-1), "1969-12-31T23:59:59.999999Z");

  // POSIX zone strings count west as positive, so the sign in the string is the opposite of the
  // one printed.
  SetZone("XST-05:30");  // 5 h 30 min east of UTC
  EXPECT_EQ(rfc3339_micros(0), "1970-01-01T05:30:00+05:30");
  SetZone("YST3");  // 3 h west of UTC
  EXPECT_EQ(rfc3339_micros(1700000000500000), "2023-11-14T19:13:20.5-03:00");

  std::string out = "t=";
  append_rfc3339_micros(out, 0);
  EXPECT_EQ(out, "t=1969-12-31T21:00:00-03:00");
}

}  // namespace
}  // namespace vorn::json
