/*
 * Checks that canonicalJSON gives one text per JSON meaning, so that payloads differing only in
 * spacing, member order or escapes hash alike. The tests pass text through Canon, which reports a
 * refusal as a test failure, and compare the result with a fixed text, with another spelling of
 * the same payload, or with a second pass over itself. Refused input and the depth limit are
 * checked on the returned error instead.
 */
#include "vorn/canonical_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/sha256.h"

namespace vorn {
namespace {

std::string Canon(std::string_view text) {
  std::string out;
  json::Error err = canonicalJSON(text, &out);
  EXPECT_TRUE(err.ok()) << text;
  return out;
}

struct CanonCase {
  std::string in;
  std::string out;
};

TEST(CanonicalJson, Form) {
  // Members are sorted by the bytes of their decoded names, so "é", which starts with 0xC3,
  // follows "z". For a repeated name the last value replaces the earlier one whole, without
  // merging objects. Numbers keep their spelling, so 1e3 and 1E+2 stay as written. The characters
  // <, > and & come out escaped, and invalid UTF-8 or a lone surrogate becomes U+FFFD.
  const std::vector<CanonCase> cases = {
      {" { \"b\" : 1 , \"a\" : [ 3 , 2 , 1 ] } ", R"({"a":[3,2,1],"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"y":1,"x":2},"a":{"z":0}})", R"({"a":{"z":0}})"},
      {"[1.50, 1e3, -0, 1E+2, 0.0]", "[1.50,1e3,-0,1E+2,0.0]"},
      {"[true,false,null]", "[true,false,null]"},
      {R"({"é":1,"z":2,"B":3,"a":4,"aa":5,"":6})", R"({"":6,"B":3,"a":4,"aa":5,"z":2,"é":1})"},
      {R"("<tag> & \u003c")", R"("\u003ctag\u003e \u0026 \u003c")"},
      {R"("\/\u0041\u00e9\t\u0001\u007f")", "\"/Aé\\t\\u0001\x7f\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"({"\u0062":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"k<":"v"})", R"({"k\u003c":"v"})"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"\"\"", "\"\""},
      {"  7  ", "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Canon(c.in), c.out) << c.in;
  }
}

TEST(CanonicalJson, RefusesAnythingButOneValue) {
  std::string out;
  for (const char* bad : {"", " ", "{} {}", "{}x", "1 2", "[1,]", "{\"a\"}", "\"\\q\""}) {
    EXPECT_FALSE(canonicalJSON(bad, &out).ok()) << bad;
  }
}

TEST(CanonicalJson, SamePayloadSameHash) {
  std::string a = Canon(R"({"input":"x","iterations":5,"extra":[1, 2]})");
  std::string b = Canon("{\n \"extra\" : [1,2],\n \"iterations\": 5, \"input\" : \"x\"\n}");
  EXPECT_EQ(a, b);
  EXPECT_EQ(sha256_hex(a), sha256_hex(b));
  EXPECT_EQ(sha256_hex(a).size(), 64u);
}

TEST(CanonicalJson, IsAFixedPointAndHandlesDeepNesting) {
  const std::string samples[] = {
      R"({"b":[1,{"d":null,"c":"\u0000<"}],"a":"\ud83d\ude00\ud800"})",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  for (const auto& s : samples) {
    std::string once = Canon(s);
    // A stored canonical text must not change when it is canonicalised again, or its hash would no
    // longer match.
    EXPECT_EQ(Canon(once), once);
  }
  std::string out;
  // One level past the limit of 10000.
  EXPECT_EQ(canonicalJSON(std::string(10001, '[') + std::string(10001, ']'), &out).code,
            json::ErrorCode::kTooDeep);
}

}  // namespace
}  // namespace vorn
