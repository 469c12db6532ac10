/*
 * Checks the JSON parser and the values read from it. Document parses a text and owns the outcome,
 * and Value is a light handle for walking it from root() through members, elements and scalars.
 * The parse tests fix the grammar, error codes, depth limits and number range; the value and
 * string tests fix what the accessors return, including raw source text, decoded strings and the
 * empty state after a failure.
 */
#include "vorn/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::json {
namespace {

struct SyntaxCase {
  std::string text;
  ErrorCode code;
};

TEST(JsonParse, AcceptsAndRefusesByGrammar) {
  // The codes tell three failures apart. kEmpty means the text ended before the value was
  // complete, as in "[1," or "tru". kSyntax means a byte that cannot stand where it is, as in
  // "trux". kTrailingData means something follows a complete value: "01" is the number 0 with a 1
  // left over.
  const std::vector<SyntaxCase> cases = {
      {"0", ErrorCode::kNone},
      {"-0", ErrorCode::kNone},
      {"1.50", ErrorCode::kNone},
      {"1e3", ErrorCode::kNone},
      {"-1.5E+10", ErrorCode::kNone},
      {" \t\r\n{\"a\" : [ 1 , true , false , null ] } \n", ErrorCode::kNone},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", ErrorCode::kNone},
      {"\"\x7f\"", ErrorCode::kNone},
      {"", ErrorCode::kEmpty},
      {"   ", ErrorCode::kEmpty},
      {"[1,", ErrorCode::kEmpty},
      {"\"abc", ErrorCode::kEmpty},
      {"01", ErrorCode::kTrailingData},
      {"1.", ErrorCode::kEmpty},
      {"1.e3", ErrorCode::kSyntax},
      {".5", ErrorCode::kSyntax},
      {"+1", ErrorCode::kSyntax},
      {"-", ErrorCode::kEmpty},
      {"1e", ErrorCode::kEmpty},
      {"1e+", ErrorCode::kEmpty},
      {"NaN", ErrorCode::kSyntax},
      {"tru", ErrorCode::kEmpty},
      {"trux", ErrorCode::kSyntax},
      {"nul", ErrorCode::kEmpty},
      {"[1,]", ErrorCode::kSyntax},
      {"{\"a\":1,}", ErrorCode::kSyntax},
      {"{\"a\" 1}", ErrorCode::kSyntax},
      {"{1:1}", ErrorCode::kSyntax},
      {"{'a':1}", ErrorCode::kSyntax},
      {"[1 2]", ErrorCode::kSyntax},
      {"\"a\nb\"", ErrorCode::kSyntax},
      {"\"\\x\"", ErrorCode::kSyntax},
      {"\"\\u12g4\"", ErrorCode::kSyntax},
      {"\"\\u12\"", ErrorCode::kSyntax},
      {"{} {}", ErrorCode::kTrailingData},
      {"1 2", ErrorCode::kTrailingData},
      {"{}x", ErrorCode::kTrailingData},
      {"\xEF\xBB\xBF{}", ErrorCode::kSyntax},  // a byte-order mark is not white space
      {"{}\f", ErrorCode::kTrailingData},
  };
  for (const auto& c : cases) {
    Document doc;
    Error err = doc.Parse(c.text);
    EXPECT_EQ(err.code, c.code) << "input: " << c.text;
    // The quick check must agree with the full parser on every case.
    EXPECT_EQ(is_valid(c.text), c.code == ErrorCode::kNone) << "input: " << c.text;
  }
}

TEST(JsonParse, ReportsOffsetOfTrailingData) {
  Document doc;
  Error err = doc.Parse("{\"a\":1}  x");
  EXPECT_EQ(err.code, ErrorCode::kTrailingData);
  // Offsets count bytes from zero: the object fills 0 to 6, two blanks follow, and the x is at 9.
  EXPECT_EQ(err.offset, 9u);
  EXPECT_FALSE(error_text(err.code).empty());
}

// Makes `depth` arrays inside one another, the innermost empty, so the depth equals the number of
// brackets open at once.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, DepthLimitCountsOpenContainers) {
  ParseOptions worker;
  worker.max_depth = kWorkerMaxDepth;
  Document doc;
  // With the worker's limit 127 open containers pass and 128 do not.
  EXPECT_TRUE(doc.Parse(Nested(127), worker).ok());
  EXPECT_EQ(doc.Parse(Nested(128), worker).code, ErrorCode::kTooDeep);
  // Objects count like arrays.
  std::string objects;
  // The same 128 levels made of objects, with the number 1 innermost so that the text is otherwise
  // valid.
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(doc.Parse(objects, worker).code, ErrorCode::kTooDeep);

  // Without options the limit is 10000 levels, inclusive.
  EXPECT_TRUE(doc.Parse(Nested(10000)).ok());
  EXPECT_EQ(doc.Parse(Nested(10001)).code, ErrorCode::kTooDeep);
  // Far deeper than any machine stack would allow for a recursive reader.
  ParseOptions unlimited;
  // The limit is raised above the depth tested, so that only the parser's own use of memory could
  // stop it.
  unlimited.max_depth = 500000;
  EXPECT_TRUE(doc.Parse(Nested(200000), unlimited).ok());
  // is_valid takes no options here and keeps to the default limit.
  EXPECT_TRUE(is_valid(Nested(10000)));
  EXPECT_FALSE(is_valid(Nested(10001)));
}

TEST(JsonParse, DoubleOverflowIsRefusedOnlyWhenAsked) {
  ParseOptions strict;
  strict.reject_double_overflow = true;
  Document doc;
  // Numbers are kept as text, so one too large for a double is accepted unless the option asks for
  // the range check.
  EXPECT_TRUE(doc.Parse("[1e400]").ok());
  EXPECT_EQ(doc.Parse("[1e400]", strict).code, ErrorCode::kNumberOutOfRange);
  EXPECT_EQ(doc.Parse("-1.8e308", strict).code, ErrorCode::kNumberOutOfRange);
  EXPECT_EQ(doc.Parse(std::string(400, '9'), strict).code, ErrorCode::kNumberOutOfRange);
  // The check concerns overflow only. 1e-400 underflows and passes, 1e39 is too large for a float
  // but not for a double, and a long integer may lose precision without being refused.
  EXPECT_TRUE(doc.Parse("[1e-400, 1.7e308, 1e39, 123456789012345678901234567890]", strict).ok());
}

TEST(JsonValue, KeepsLiteralsRawSpansAndOrder) {
  Document doc;
  ASSERT_TRUE(
      doc.Parse(R"( {"n": 1.50, "s": "a\u00e9", "p": { "x" : [1, 2] }, "n": -0, "e": []} )").ok());
  Value root = doc.root();
  ASSERT_TRUE(root.is_object());
  // Both members named "n" are counted and listed in source order; repeats are resolved only by
  // find.
  EXPECT_EQ(root.size(), 5u);
  std::vector<std::string> keys;
  for (const Member& m : root.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "s", "p", "n", "e"}));

  // find returns the last member of that exact name.
  ASSERT_TRUE(root.find("n").has_value());
  // The text is returned as written, so the minus sign of -0 is not lost.
  EXPECT_EQ(root.find("n")->number_text(), "-0");
  EXPECT_FALSE(root.find("N").has_value());
  EXPECT_EQ(root.find("s")->string_value(), "a\xC3\xA9");
  // raw() keeps the quotes and the escape, while string_value() gives the decoded text.
  EXPECT_EQ(root.find("s")->raw(), R"("a\u00e9")");
  EXPECT_EQ(root.find("p")->raw(), R"({ "x" : [1, 2] })");
  EXPECT_EQ(root.raw().front(), '{');
  EXPECT_EQ(root.raw().back(), '}');

  Value arr = *root.find("p")->find("x");
  std::vector<std::string> nums;
  for (Value v : arr.elements()) nums.emplace_back(v.number_text());
  EXPECT_EQ(nums, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(root.find("e")->size(), 0u);
  EXPECT_EQ(root.find("e")->elements().begin(), root.find("e")->elements().end());

  // Accessors of the wrong type give empty answers.
  EXPECT_TRUE(arr.string_value().empty());
  EXPECT_FALSE(arr.find("x").has_value());
  EXPECT_EQ(arr.members().begin(), arr.members().end());
}

TEST(JsonValue, SkipsNestedContainersWhenIterating) {
  Document doc;
  ASSERT_TRUE(doc.Parse(R"([[1,[2,[3]]],{"a":{"b":[4]}},5])").ok());
  std::vector<std::string> raws;
  // Stepping to the next element must jump over everything nested in the current one. Otherwise
  // the inner numbers would show up as elements of the outer array, which has only three.
  for (Value v : doc.root().elements()) raws.emplace_back(v.raw());
  EXPECT_EQ(raws, (std::vector<std::string>{"[1,[2,[3]]]", R"({"a":{"b":[4]}})", "5"}));
}

TEST(JsonValue, ScalarsAndMovedDocument) {
  Document doc;
  ASSERT_TRUE(doc.Parse("[true,false,null]").ok());
  // The handle is taken before the move and used after it, so moving a Document must not relocate
  // the data its values refer to.
  Value root = doc.root();
  Document moved = std::move(doc);
  // Values stay valid when the Document is moved.
  std::vector<Value> v(root.elements().begin(), root.elements().end());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0].is_bool() && v[0].as_bool());
  EXPECT_TRUE(v[1].is_bool() && !v[1].as_bool());
  EXPECT_TRUE(v[2].is_null());
  EXPECT_EQ(moved.text(), "[true,false,null]");
}

TEST(JsonValue, FailedParseLeavesEmptyDocument) {
  Document doc;
  // The first parse succeeds so that there is old content to lose. The failed one must drop it,
  // leaving a null root and not the earlier array.
  ASSERT_TRUE(doc.Parse("[1]").ok());
  EXPECT_FALSE(doc.Parse("[1").ok());
  EXPECT_TRUE(doc.root().is_null());
  EXPECT_EQ(Value().type(), Type::kNull);
}

struct StringCase {
  std::string json;
  std::string decoded;
};

TEST(JsonStrings, DecodeEscapesAndReplaceInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A valid surrogate pair becomes one character, and a surrogate without its partner becomes one
  // U+FFFD while the text after it is still read normally. For raw bytes, each byte of an invalid
  // sequence here is replaced separately: the encoded surrogate gives three replacements, and the
  // four bytes for a value above U+10FFFF give four.
  const std::vector<StringCase> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00E9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xC3\"", fffd},
      {"\"\xE2\x82x\"", fffd + fffd + "x"},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},  // an encoded surrogate is not UTF-8
      {"\"\xC0\xAF\"", fffd + fffd},             // overlong
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xF0\x9F\x98\x80 ok\"", "\xF0\x9F\x98\x80 ok"},
      // Long enough for the 16-byte scan, with the special bytes at its edges.
      {"\"0123456789abcde\\n0123456789abcdef\xC3\xA9\"",
       "0123456789abcde\n0123456789abcdef\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Document doc;
    ASSERT_TRUE(doc.Parse(c.json).ok()) << c.json;
    EXPECT_EQ(doc.root().string_value(), c.decoded) << c.json;
    // Decoding leaves the source text alone, so invalid bytes are still present in raw().
    EXPECT_EQ(doc.root().raw(), c.json);
  }
}

TEST(JsonStrings, KeysAreDecodedToo) {
  Document doc;
  ASSERT_TRUE(doc.Parse(R"({"\u0069nput":1,"a\ud800":2})").ok());
  // Lookups use the decoded name, so a key written with an escape is found by its plain spelling.
  // A lone surrogate in a key is replaced just as in a value.
  EXPECT_TRUE(doc.root().find("input").has_value());
  EXPECT_TRUE(doc.root().find("a\xEF\xBF\xBD").has_value());
}

TEST(JsonParse, LargeArrayOfNumbers) {
  std::string text = "[";
  // The values repeat from 0.5 to 999.5, which keeps the text simple while the number of elements
  // is large.
  for (int i = 0; i < 200000; ++i) {
    if (i) text += ',';
    text += std::to_string(i % 1000) + ".5";
  }
  text += "]";
  Document doc;
  ASSERT_TRUE(doc.Parse(text).ok());
  EXPECT_EQ(doc.root().size(), 200000u);
  size_t n = 0;
  for (Value v : doc.root().elements()) {
    // The last index gives 199999 % 1000 = 999, hence "999.5".
    if (n == 199999) {
      EXPECT_EQ(v.number_text(), "999.5");
    }
    ++n;
  }
  // The separate count shows that iterating reaches as many elements as size() reports, and so
  // that the check on the last one did run.
  EXPECT_EQ(n, 200000u);
}

}  // namespace
}  // namespace vorn::json
