/*
 * Checks the two gates a task passes: validateTask on creation and verifyResult when a result
 * comes in. Validation takes a mutable request, because it fills in defaults as well as judging
 * it. Verification works from the kind, the stored payload and the raw result text: hash results
 * must match exactly, vector sums within a tolerance. The tables cover both sides of each limit,
 * and the last test places a result exactly on the tolerance.
 */
#include "vorn/workload.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "vorn/sha256.h"

namespace vorn {
namespace {

// Expected result for the input "vorn-self-test" with one iteration; the result check below wraps
// it in quotes to make it a JSON string.
constexpr char kSelfTest[] = "61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52";

// Leaving the device empty asks validateTask to put in the kind's default.
CreateTaskRequest Sha(std::string payload, std::string device = "") {
  CreateTaskRequest r;
  r.kind = "sha256_batch";
  r.payload = std::move(payload);
  r.required_device = std::move(device);
  return r;
}

CreateTaskRequest Vec(std::string payload, std::string device = "") {
  CreateTaskRequest r = Sha(std::move(payload), std::move(device));
  r.kind = "vector_add_f32";
  return r;
}

// Joins n copies with commas and no trailing one: "1" three times gives 1,1,1.
std::string Repeat(std::string_view item, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s;
}

struct ValidateCase {
  std::string label;
  CreateTaskRequest req;
  bool valid;
};

TEST(ValidateTask, PayloadBounds) {
  // The input limit is 4096 bytes; one more x in the case below makes 4097 and is refused.
  const std::string k4096(4096, 'k');
  std::string two_byte;
  // 2048 characters of two bytes each fill the limit of 4096 bytes exactly.
  for (int i = 0; i < 2048; ++i) two_byte += "\xC3\xA9";
  // Keys are matched without regard to case, so two spellings of one key are ambiguous and
  // refused, while an exact repeat has one meaning and the last value wins. Collisions matter only
  // for keys the kind itself uses. In the overflow case both 3e38 values fit a float, but their
  // sum of 6e38 does not.
  const std::vector<ValidateCase> cases = {
      {"minimal", Sha(R"({"input":"vorn-self-test","iterations":1})"), true},
      {"max iterations", Sha(R"({"input":"","iterations":1000000})"), true},
      {"extra keys kept", Sha(R"({"input":"x","iterations":1,"note":[1]})"), true},
      {"iterations 0", Sha(R"({"input":"x","iterations":0})"), false},
      {"iterations absent", Sha(R"({"input":"x"})"), false},
      {"iterations too big", Sha(R"({"input":"x","iterations":1000001})"), false},
      {"iterations 5.0", Sha(R"({"input":"x","iterations":5.0})"), false},
      {"iterations 1e3", Sha(R"({"input":"x","iterations":1e3})"), false},
      {"iterations string", Sha(R"({"input":"x","iterations":"5"})"), false},
      {"input 4096 bytes", Sha(R"({"input":")" + k4096 + R"(","iterations":1})"), true},
      {"input 4097 bytes", Sha(R"({"input":")" + k4096 + R"(x","iterations":1})"), false},
      {"input 2048 two-byte chars", Sha(R"({"input":")" + two_byte + R"(","iterations":1})"), true},
      {"input null", Sha(R"({"input":null,"iterations":1})"), false},
      {"input absent", Sha(R"({"iterations":1})"), false},
      {"input number", Sha(R"({"input":5,"iterations":1})"), false},
      {"input with NUL", Sha(R"({"input":"a\u0000b","iterations":1})"), false},
      {"keys in other case", Sha(R"({"Input":"x","ITERATIONS":2})"), true},
      // A key written two ways: this check and the worker would read different members.
      {"iterations twice, cases differ",
       Sha(R"({"iterations":20000000,"ITERATIONS":1,"input":"x"})"), false},
      {"iterations twice, dotless i",
       Sha("{\"iterations\":20000000,\"\xC4\xB1terations\":1,\"input\":\"x\"}"), false},
      {"input twice, cases differ",
       Sha(R"({"input":")" + k4096 + R"(x","INPUT":"x","iterations":1})"), false},
      {"vector a twice, cases differ", Vec(R"({"a":[1],"A":[2],"b":[1]})"), false},
      {"key repeated exactly: last wins",
       Sha(R"({"iterations":20000000,"iterations":1,"input":"x"})"), true},
      {"extra keys may collide", Sha(R"({"input":"x","iterations":1,"note":1,"NOTE":2})"), true},
      {"other kind's keys may collide", Vec(R"({"a":[1],"b":[2],"input":"x","INPUT":"y"})"), true},
      {"payload not an object", Sha("[1]"), false},
      {"payload null", Sha("null"), false},
      {"payload empty", Sha(""), false},
      {"payload invalid", Sha(R"({"input":"x","iterations":1)"), false},
      {"payload trailing", Sha(R"({"input":"x","iterations":1} 1)"), false},
      {"unknown kind",
       [] {
         // Sha sets the kind itself, so the wrong one is put in afterwards; the payload is valid,
         // which leaves the upper-case name as the only reason for refusal.
         CreateTaskRequest r = Sha(R"({"input":"x","iterations":1})");
         r.kind = "SHA256_BATCH";
         return r;
       }(),
       false},
      {"vector minimal", Vec(R"({"a":[1],"b":[2]})"), true},
      {"vector empty", Vec(R"({"a":[],"b":[]})"), false},
      {"vector lengths differ", Vec(R"({"a":[1,2],"b":[1]})"), false},
      {"vector null element", Vec(R"({"a":[1,null],"b":[1,2]})"), false},
      {"vector string element", Vec(R"({"a":[1,"2"],"b":[1,2]})"), false},
      {"vector 1e39", Vec(R"({"a":[1e39],"b":[1]})"), false},
      {"vector 1e-50 is zero", Vec(R"({"a":[1e-50],"b":[1]})"), true},
      {"vector sum overflows", Vec(R"({"a":[3e38],"b":[3e38]})"), false},
      {"vector a not array", Vec(R"({"a":1,"b":[1]})"), false},
      {"vector 100000",
       Vec("{\"a\":[" + Repeat("1", 100000) + "],\"b\":[" + Repeat("2", 100000) + "]}"), true},
      {"vector 100001",
       Vec("{\"a\":[" + Repeat("1", 100001) + "],\"b\":[" + Repeat("2", 100001) + "]}"), false},
  };
  // Copied and not taken by reference, since validateTask needs a request it can change and the
  // table is const.
  for (auto c : cases) {
    EXPECT_EQ(validateTask(&c.req), c.valid) << c.label;
  }
}

TEST(ValidateTask, DevicesAndDefaults) {
  const std::string sha = R"({"input":"x","iterations":1})";
  const std::string vec = R"({"a":[1],"b":[2]})";

  CreateTaskRequest r = Sha(sha);
  ASSERT_TRUE(validateTask(&r));
  EXPECT_EQ(r.required_device, "cpu");
  // The helper leaves max_attempts alone, so the 3 is the value a client gets by not choosing one.
  EXPECT_EQ(r.max_attempts, 3);

  r = Vec(vec);
  ASSERT_TRUE(validateTask(&r));
  EXPECT_EQ(r.required_device, "gpu");

  // The assignment yields r itself, so its address can be passed on. Each line starts from a fresh
  // request, because an earlier call may have filled in defaults.
  EXPECT_FALSE(validateTask(&(r = Sha(sha, "gpu"))));
  EXPECT_TRUE(validateTask(&(r = Sha(sha, "either"))));
  EXPECT_FALSE(validateTask(&(r = Sha(sha, "GPU"))));
  EXPECT_TRUE(validateTask(&(r = Vec(vec, "cpu"))));
  EXPECT_TRUE(validateTask(&(r = Vec(vec, "either"))));
  EXPECT_FALSE(validateTask(&(r = Vec(vec, "tpu"))));
}

TEST(ValidateTask, PriorityAndAttempts) {
  struct Bound {
    int64_t priority;
    int64_t max_attempts;
    bool valid;
  };
  // Priority runs from -100 to 100 and max_attempts from 0 to 10, both ends included; each refused
  // row breaks just one of the two limits.
  const std::vector<Bound> bounds = {{0, 0, true},     {-100, 1, true}, {100, 10, true},
                                     {-101, 3, false}, {101, 3, false}, {0, 11, false},
                                     {0, -1, false}};
  for (const auto& b : bounds) {
    CreateTaskRequest r = Sha(R"({"input":"x","iterations":1})");
    r.priority = b.priority;
    r.max_attempts = b.max_attempts;
    EXPECT_EQ(validateTask(&r), b.valid) << b.priority << " " << b.max_attempts;
  }
}

TEST(ValidateTask, DecodesRequestBodyWithFieldTable) {
  CreateTaskRequest r;
  // The table is built from the address of r, and decoding writes through it, so r must stay in
  // place while the table is in use.
  auto fields = create_task_fields(&r);
  ASSERT_TRUE(
      json::decode_record(R"({"kind":"sha256_batch","payload": {"input" : "x", "iterations":2},
       "priority":5,"max_attempts":null,"target_worker_id":null,"idempotency_key":"k"})",
                          fields)
          .ok());
  // The payload is kept as raw text with its inner spacing; only the space between the colon and
  // the opening brace is dropped.
  EXPECT_EQ(r.payload, R"({"input" : "x", "iterations":2})");
  EXPECT_EQ(r.priority, 5);
  EXPECT_FALSE(r.target_worker_id.has_value());
  EXPECT_EQ(r.idempotency_key, "k");
  // The null max_attempts was accepted by the decoder and must not make the request invalid here
  // either.
  EXPECT_TRUE(validateTask(&r));

  CreateTaskRequest bad;
  auto bad_fields = create_task_fields(&bad);
  EXPECT_FALSE(json::decode_record(R"({"kind":"x","unknown":1})", bad_fields).ok());
  EXPECT_FALSE(json::decode_record(R"({"priority":1.5})", bad_fields).ok());
}

TEST(VerifyResult, Sha256) {
  const std::string payload = R"({"input":"vorn-self-test","iterations":1})";
  // Results arrive as JSON text, so the digest needs its own quotes.
  const std::string quoted = std::string("\"") + kSelfTest + "\"";
  EXPECT_TRUE(verifyResult("sha256_batch", payload, quoted));
  std::string upper = quoted;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char. The quotes are unaffected, so only the letter case of the digest differs, and
  // that is enough for refusal.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verifyResult("sha256_batch", payload, upper));
  // The right digest with a trailing space, or inside an array, is still refused: the result must
  // be that string and nothing more.
  EXPECT_FALSE(verifyResult("sha256_batch", payload, std::string("\"") + kSelfTest + " \""));
  EXPECT_FALSE(verifyResult("sha256_batch", payload, std::string("[\"") + kSelfTest + "\"]"));
  EXPECT_FALSE(verifyResult("sha256_batch", payload, "null"));
  EXPECT_FALSE(verifyResult("sha256_batch", payload, "not json"));
  EXPECT_FALSE(verifyResult("sha256_batch", "[]", quoted));
  // A payload stored before such payloads were refused: it has no one meaning,
  // and its bounds were never checked on the member the worker read.
  EXPECT_FALSE(verifyResult("sha256_batch",
                            R"({"input":"vorn-self-test","ITERATIONS":2,"iterations":1})", quoted));
  EXPECT_FALSE(verifyResult("SHA256_BATCH", payload, quoted));
  EXPECT_FALSE(verifyResult("other", payload, quoted));
  // A key missing from the stored payload counts as empty or zero.
  EXPECT_TRUE(verifyResult("sha256_batch", "{}", "\"" + computeSHA256Batch("", 0) + "\""));
}

TEST(VerifyResult, VectorShapes) {
  const std::string payload = R"({"a":[1.5,-2.0],"b":[2.0,4.0]})";
  EXPECT_TRUE(verifyResult("vector_add_f32", payload, "[3.5,2.0]"));
  // Numbers are compared by value, so another spelling such as 3.5e0 or 2 for 2.0 is accepted.
  EXPECT_TRUE(verifyResult("vector_add_f32", payload, "[3.5e0, 2]"));
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "[3.5]"));
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "[3.5,2.0,0]"));
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "[3.5,null]"));
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "[3.5,\"2\"]"));
  // 1e39 does not fit a float, so it is refused as an element before any tolerance could matter.
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "[3.5,1e39]"));
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "{}"));
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, "null"));
  // The lengths agree, but an empty vector is refused here just as validateTask refuses it.
  EXPECT_FALSE(verifyResult("vector_add_f32", R"({"a":[],"b":[]})", "[]"));
  EXPECT_FALSE(verifyResult("vector_add_f32", R"({"a":[1],"b":[]})", "[1]"));
  // The expected sum is beyond the float range, so no result can match it, not even a finite one.
  EXPECT_FALSE(verifyResult("vector_add_f32", R"({"a":[3e38],"b":[3e38]})", "[3e38]"));
}

TEST(VerifyResult, ToleranceEdges) {
  struct Edge {
    std::string payload;
    std::string result;
    bool accepted;
  };
  // 0.0001 is written as the double nearest to it; those sums compare exactly.
  const std::vector<Edge> edges = {
      {R"({"a":[0],"b":[0]})", "[0.0001]", true},
      {R"({"a":[0],"b":[0]})", "[-0.0001]", true},
      {R"({"a":[0],"b":[0]})", "[0.00010001]", false},
      {R"({"a":[0],"b":[0]})", "[-0.00010001]", false},
      {R"({"a":[1000],"b":[0]})", "[1000.09]", true},
      {R"({"a":[1000],"b":[0]})", "[999.91]", true},
      {R"({"a":[1000],"b":[0]})", "[1000.11]", false},
      {R"({"a":[1000],"b":[0]})", "[999.89]", false},
      {R"({"a":[0.1],"b":[0.2]})", "[0.30000001192092896]", true},
      {R"({"a":[0.1],"b":[0.2]})", "[0.3]", true},
      {R"({"a":[1],"b":[0]})", "[1.00009]", true},
      {R"({"a":[1],"b":[0]})", "[1.0001]", false},  // as a float 1.000100017 is beyond
      {R"({"a":[1],"b":[0]})", "[1.00011]", false},
  };
  for (const auto& e : edges) {
    EXPECT_EQ(verifyResult("vector_add_f32", e.payload, e.result), e.accepted)
        << e.payload << " " << e.result;
  }
}

TEST(VerifyResult, DifferenceEqualToToleranceIsAccepted) {
  // For the float sum s below, s + 0.0001 * s is itself a float r, so the
  // difference equals the tolerance exactly.
  const float s = 1.00016594f;
  const float r = 1.0002659559249878f;
  // Confirms the premise in double arithmetic. If it failed, the checks below would no longer sit
  // on the edge, so the test stops here.
  ASSERT_EQ(std::fabs(static_cast<double>(r) - static_cast<double>(s)),
            0.0001 * static_cast<double>(s));
  auto result = [](float v) {
    char buf[64];
    // Nine significant digits are enough to read any float back unchanged, so the verifier sees
    // exactly v.
    std::snprintf(buf, sizeof buf, "[%.9g]", static_cast<double>(v));
    return std::string(buf);
  };
  const std::string payload = R"({"a":[1.00016594],"b":[0]})";
  EXPECT_TRUE(verifyResult("vector_add_f32", payload, result(r)));
  // The next float upward is the smallest step past the edge and must be refused; the one below
  // lies within the tolerance. Together they pin the comparison to "at most" and not "less than".
  EXPECT_FALSE(verifyResult("vector_add_f32", payload, result(std::nextafter(r, 2.0f))));
  EXPECT_TRUE(verifyResult("vector_add_f32", payload, result(std::nextafter(r, 0.0f))));
}

}  // namespace
}  // namespace vorn
