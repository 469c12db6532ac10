/*
 * Checks how decode_record fills a C++ struct from a JSON object through a list of named fields.
 * Record has one member per supported kind, and its fields() ties JSON names to those members;
 * Decode passes that list to the decoder together with the option for unknown members. The tests
 * then look at the record or at the returned error, covering nulls, repeated names, names
 * differing in case, wrong types and number limits.
 */
#include "vorn/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vorn::json {
namespace {

// A record with one field of each kind.
struct Record {
  std::string name;
  std::optional<std::string> note;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
  // Holds the member's JSON text unparsed, so null is stored as the word "null" and only an absent
  // member leaves it empty.
  std::string raw;
  std::vector<float> floats;
  // Unlike `floats`, where a null element becomes 0, this list keeps nulls apart as empty
  // optionals.
  std::vector<std::optional<float>> maybe;

  // The fields point into this very record, so the list must not be used after the record is moved
  // or destroyed.
  std::vector<Field> fields() {
    return {field("name", &name),     field("note", &note),  field("count", &count),
            field("flag", &flag),     field("tags", &tags),  raw_field("raw", &raw),
            field("floats", &floats), field("maybe", &maybe)};
  }
};

// Unknown members are refused unless the caller asks otherwise, so a misspelt name in a test's
// JSON shows up as an error.
DecodeResult Decode(std::string_view text, Record* r, bool allow_unknown = false) {
  DecodeOptions options;
  options.allow_unknown = allow_unknown;
  auto f = r->fields();
  return decode_record(text, f, options);
}

TEST(JsonRecord, DecodesEveryFieldKind) {
  Record r;
  ASSERT_TRUE(Decode(R"({"name":"n","note":"x","count":-42,"flag":true,"tags":["a",null,"c"],
                         "raw": { "k" : [1, 2] } ,"floats":[1.5,null,-0],"maybe":[null,2]})",
                     &r)
                  .ok());
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.note, "x");
  EXPECT_EQ(r.count, -42);
  EXPECT_TRUE(r.flag);
  // A null element becomes an empty string and keeps its place, so the positions of the others do
  // not shift.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "c"}));
  // The spacing inside the value is kept, while the blanks around it are not part of the raw text.
  EXPECT_EQ(r.raw, R"({ "k" : [1, 2] })");
  EXPECT_EQ(r.floats, (std::vector<float>{1.5f, 0.0f, -0.0f}));
  ASSERT_EQ(r.maybe.size(), 2u);
  EXPECT_FALSE(r.maybe[0].has_value());
  EXPECT_EQ(r.maybe[1], 2.0f);
}

TEST(JsonRecord, NullAndAbsentLeaveZeroValues) {
  Record r;
  ASSERT_TRUE(Decode(R"({"name":null,"note":null,"count":null,"flag":null,"tags":null,
                         "floats":null,"maybe":null})",
                     &r)
                  .ok());
  EXPECT_EQ(r.name, "");
  EXPECT_FALSE(r.note.has_value());
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.raw, "");  // absent raw member stays empty

  Record with_null_raw;
  ASSERT_TRUE(Decode(R"({"raw":null})", &with_null_raw).ok());
  EXPECT_EQ(with_null_raw.raw, "null");

  // A top-level null decodes to all zero values.
  Record top;
  EXPECT_TRUE(Decode(" null ", &top).ok());
  EXPECT_EQ(top.name, "");
}

TEST(JsonRecord, NullAfterValueKeepsEarlierDuplicate) {
  Record r;
  // A null leaves the field as it is instead of resetting it, so "first" survives. Two real values
  // behave differently: the later count wins.
  ASSERT_TRUE(Decode(R"({"name":"first","name":null,"count":1,"count":2})", &r).ok());
  EXPECT_EQ(r.name, "first");
  EXPECT_EQ(r.count, 2);
}

TEST(JsonRecord, MatchesNamesExactFirstThenIgnoringCase) {
  Record r;
  ASSERT_TRUE(Decode(R"({"NAME":"upper"})", &r).ok());
  EXPECT_EQ(r.name, "upper");

  // Every member matching the field is applied in order: the last wins.
  Record a;
  ASSERT_TRUE(Decode(R"({"name":"exact","Name":"folded"})", &a).ok());
  EXPECT_EQ(a.name, "folded");
  Record b;
  ASSERT_TRUE(Decode(R"({"Name":"folded","name":"exact"})", &b).ok());
  EXPECT_EQ(b.name, "exact");

  // Non-ASCII letters that fold onto ASCII ones: long s, Kelvin sign, Turkish i.
  Record c;
  ASSERT_TRUE(Decode("{\"tag\xC5\xBF\":[\"x\"],\"FLAG\":true}", &c).ok());
  EXPECT_EQ(c.tags, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(c.flag);

  // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
  // \xAA escape. The "D" below is kept apart for the same reason.
  EXPECT_TRUE(
      key_matches_fold("\xE2\x84\xAA"
                       "ey",
                       "key"));  // Kelvin sign
  EXPECT_TRUE(
      key_matches_fold("\xC4\xB1"
                       "D",
                       "id"));  // dotless i
  EXPECT_TRUE(
      key_matches_fold("\xC4\xB0"
                       "D",
                       "id"));  // dotted capital I
  EXPECT_TRUE(key_matches_fold("Max_Attempts", "max_attempts"));
  // Folding concerns letter case only: a hyphen is not an underscore, and a name must match in
  // full length.
  EXPECT_FALSE(key_matches_fold("max-attempts", "max_attempts"));
  EXPECT_FALSE(key_matches_fold("nam", "name"));
  EXPECT_FALSE(key_matches_fold("names", "name"));
  EXPECT_FALSE(key_matches_fold("n\xC3\xA1me", "name"));
  EXPECT_FALSE(key_matches_fold("", "name"));
}

TEST(JsonRecord, FoldedCollisionsRefusedOnlyWhenAsked) {
  struct Case {
    std::string text;
    bool refused;  // with refuse_folded_collisions
  };
  // A collision is two different spellings that both match one field. The same spelling twice is
  // an ordinary repeat, and names that match no field may differ in case freely.
  const std::vector<Case> cases = {
      {R"({"name":"a","NAME":"b"})", true},
      {R"({"Name":"a","name":"b"})", true},
      {"{\"count\":1,\"\xE2\x84\xAA\":2}", false},      // Kelvin sign alone is no field
      {"{\"tags\":[],\"tag\xC5\xBF\":[]}", true},       // long s
      {"{\"FLAG\":true,\"fla\xC4\xA3\":true}", false},  // not a fold of "flag": unknown
      {R"({"name":"a","name":"b"})", false},            // repeated exactly: the last wins
      {R"({"NAME":"a","NAME":"b"})", false},
      {R"({"name":"a","other":1,"OTHER":2})", false},  // not fields: nobody reads them
  };
  for (const auto& c : cases) {
    // Each text is decoded into two records, once with the check off and once with it on, to show
    // that the option alone causes the refusal.
    Record plain, strict;
    auto pf = plain.fields();
    auto sf = strict.fields();
    EXPECT_TRUE(decode_record(c.text, pf, {.allow_unknown = true}).ok()) << c.text;
    DecodeResult d =
        decode_record(c.text, sf, {.allow_unknown = true, .refuse_folded_collisions = true});
    EXPECT_EQ(d.error, c.refused ? DecodeError::kAmbiguousMember : DecodeError::kNone) << c.text;
  }
}

TEST(JsonRecord, UnknownMembersRefusedUnlessAllowed) {
  Record r;
  EXPECT_EQ(Decode(R"({"name":"x","other":1})", &r).error, DecodeError::kUnknownMember);
  // A null value does not excuse an unknown name.
  EXPECT_EQ(Decode(R"({"other":null})", &r).error, DecodeError::kUnknownMember);
  Record s;
  EXPECT_TRUE(Decode(R"({"other":{"deep":[1]},"name":"x"})", &s, true).ok());
  EXPECT_EQ(s.name, "x");
}

struct RefusalCase {
  std::string text;
  DecodeError error;
};

TEST(JsonRecord, RefusesWrongShapes) {
  // Integers are judged by notation as well as value: 1.0 and 1e3 are refused although they are
  // whole numbers. The two long counts lie one step outside the signed 64-bit range, and 1e39 and
  // -3.5e38 lie beyond the largest float, about 3.4e38. A valid value that is no object gives
  // kNotObject, while broken text gives kSyntax.
  const std::vector<RefusalCase> cases = {
      {R"({"count":1.0})", DecodeError::kNotInteger},
      {R"({"count":1e3})", DecodeError::kNotInteger},
      {R"({"count":5E0})", DecodeError::kNotInteger},
      {R"({"count":9223372036854775808})", DecodeError::kOutOfRange},
      {R"({"count":-9223372036854775809})", DecodeError::kOutOfRange},
      {R"({"count":"5"})", DecodeError::kWrongType},
      {R"({"name":5})", DecodeError::kWrongType},
      {R"({"note":false})", DecodeError::kWrongType},
      {R"({"flag":"true"})", DecodeError::kWrongType},
      {R"({"tags":"a"})", DecodeError::kWrongType},
      {R"({"tags":[1]})", DecodeError::kWrongType},
      {R"({"floats":[1e39]})", DecodeError::kOutOfRange},
      {R"({"floats":["1"]})", DecodeError::kWrongType},
      {R"({"maybe":{}})", DecodeError::kWrongType},
      {R"({"maybe":[-3.5e38]})", DecodeError::kOutOfRange},
      {"[]", DecodeError::kNotObject},
      {"\"x\"", DecodeError::kNotObject},
      {"5", DecodeError::kNotObject},
      {"", DecodeError::kSyntax},
      {"{} {}", DecodeError::kSyntax},
      {"{}x", DecodeError::kSyntax},
      {"{\"name\":}", DecodeError::kSyntax},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(Decode(c.text, &r).error, c.error) << c.text;
  }
  // The largest signed 64-bit value is still accepted, one below the refused case above. The
  // record is reused, so the later -0 has to overwrite it to give 0.
  Record r;
  EXPECT_TRUE(Decode(R"({"count":9223372036854775807})", &r).ok());
  EXPECT_EQ(r.count, INT64_MAX);
  EXPECT_TRUE(Decode(R"({"count":-0})", &r).ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(Decode("{}\r\n\t ", &r).ok());
}

TEST(JsonRecord, FloatFieldsRoundOnceAndFlushUnderflow) {
  Record r;
  // 1e-50 is smaller than the smallest float, about 1.4e-45, and becomes zero instead of an error,
  // in contrast to values that are too large. 1e-40 still fits as a subnormal and must not be
  // flushed.
  ASSERT_TRUE(Decode(R"({"floats":[0.1, 1e-50, -1e-50, 3.4028235e38, 1e-40]})", &r).ok());
  EXPECT_EQ(r.floats[0], 0.1f);
  EXPECT_EQ(r.floats[1], 0.0f);
  // The sign bit is tested directly because -0.0f compares equal to 0.0f.
  EXPECT_TRUE(std::signbit(r.floats[2]));
  EXPECT_EQ(r.floats[3], 3.4028235e38f);
  EXPECT_EQ(r.floats[4], 1e-40f);  // subnormal, not zero
}

TEST(JsonRecord, BodySizeLimit) {
  // The limit is inclusive: exactly 1048576 bytes, or 1 MiB, is allowed and one more byte is not.
  EXPECT_TRUE(body_size_ok(kMaxBodyBytes));
  EXPECT_FALSE(body_size_ok(kMaxBodyBytes + 1));
  EXPECT_EQ(kMaxBodyBytes, 1048576u);
}

}  // namespace
}  // namespace vorn::json
