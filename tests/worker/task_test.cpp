/*
 * Tests the path of a task through the worker: decoding the claim reply, executing the payload,
 * reading float arrays and writing result numbers. The decoding tests build JSON replies, mostly
 * through claim() or with_id, while the execution tests skip the decoder by filling a Task with
 * task_of() and flattening the result to one string with outcome(). Many expectations are exact
 * texts, so a change of wording or number format in the worker shows up here.
 */
#include "task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "vorn/json.h"

namespace vorn::worker {
namespace {

// The digest expected for the input "vorn-self-test" with one iteration; the task result is this
// text in JSON quotes.
constexpr const char* kDigest = "61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52";

// Leaves out `attempt` and `lease_seconds`, so a complete reply needs both in `members`, which
// must start with a comma. Naming a field that is already here produces a duplicate.
std::string claim(const std::string& members) {
  return "{\"task_id\":\"7b1c0f2e-0000-4000-8000-000000000001\",\"kind\":\"sha256_batch\","
         "\"payload\":{\"input\":\"x\",\"iterations\":1},\"lease_token\":\"tok\","
         "\"required_device\":\"cpu\"" +
         members + "}";
}

// The fields that Task is not checked for, among them the nested `future`, must not stop the
// decoding, nor may white space after the closing brace.
TEST(DecodeTask, FullClaimReply) {
  Result<Task> t = decode_task(
      R"({"task_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","kind":"vector_add_f32","payload":{"a":[1.5, -2],"b":[2,4]},)"
      R"("payload_hash":"ab","lease_token":"lt","lease_expires_at":"2026-01-01T00:00:00Z",)"
      R"("required_device":"gpu","lease_seconds":60,"attempt":2,"future":{"x":[null]}} )"
      "\n\t");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->task_id, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(t->kind, "vector_add_f32");
  // The payload is kept as the text that arrived, not written anew: the space after the comma in
  // `[1.5, -2]` survives.
  EXPECT_EQ(t->payload, R"({"a":[1.5, -2],"b":[2,4]})");
  EXPECT_EQ(t->lease_token, "lt");
  EXPECT_EQ(t->required_device, "gpu");
  EXPECT_EQ(t->lease_seconds, 60u);
  EXPECT_EQ(t->attempt, 2u);
}

// The largest values of 32 and 64 unsigned bits must pass; RefusedReplies holds the same numbers
// plus one.
TEST(DecodeTask, LimitsOfTheNumbers) {
  Result<Task> t =
      decode_task(claim(R"(,"attempt":4294967295,"lease_seconds":18446744073709551615)"));
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->attempt, 4294967295u);
  EXPECT_EQ(t->lease_seconds, 18446744073709551615u);
}

// Each body must fail with a message containing text_part. An empty text_part is found in any
// message, so those cases check only that the reply is refused.
TEST(DecodeTask, RefusedReplies) {
  struct Case {
    std::string body;
    std::string text_part;
  };
  std::string deep_payload =
      R"({"task_id":"7b1c0f2e-0000-4000-8000-000000000001","kind":"k","payload":1,"lease_token":"t",)"
      R"("required_device":"cpu","lease_seconds":6,"attempt":1,"x":)" +
      std::string(127, '[') + std::string(127, ']') + "}";
  // Counts must be written as plain integers: 1.0 and 1e0 are refused although they equal 1, and
  // so is -0. The 1e400 case shows that a number out of range fails the reply even in a field the
  // task does not use.
  const Case cases[] = {
      {claim(R"(,"attempt":1)"), "missing field `lease_seconds`"},
      {claim(R"(,"lease_seconds":60)"), "missing field `attempt`"},
      {claim(R"(,"attempt":-1,"lease_seconds":60)"), "attempt"},
      {claim(R"(,"attempt":1.0,"lease_seconds":60)"), "attempt"},
      {claim(R"(,"attempt":1e0,"lease_seconds":60)"), "attempt"},
      {claim(R"(,"attempt":4294967296,"lease_seconds":60)"), "attempt"},
      {claim(R"(,"attempt":"1","lease_seconds":60)"), "attempt"},
      {claim(R"(,"attempt":1,"lease_seconds":-0)"), "lease_seconds"},
      {claim(R"(,"attempt":1,"lease_seconds":18446744073709551616)"), "lease_seconds"},
      {claim(R"(,"attempt":1,"lease_seconds":60,"kind":"sha256_batch")"), "duplicate field `kind`"},
      {claim(R"(,"attempt":1,"lease_seconds":60,"task_id":5)"), "task_id"},
      {R"({"task_id":1})", "task_id"},
      {claim(R"(,"attempt":1,"lease_seconds":60} x)"), "trailing"},
      {claim(R"(,"attempt":1,"lease_seconds":60,"extra":1e400)"), "range"},
      {"[]", "invalid type"},
      {"", ""},
      {deep_payload, ""},  // 128 levels with the reply object
  };
  for (const Case& c : cases) {
    Result<Task> t = decode_task(c.body);
    ASSERT_FALSE(t.ok()) << c.body;
    EXPECT_NE(t.error().message.find(c.text_part), std::string::npos)
        << c.body << " -> " << t.error().message;
  }
  // One level less still decodes: 127 levels with the reply object.
  std::string deepest = deep_payload;
  // Each replace drops one bracket, leaving 126 arrays inside the reply object. Both sides must
  // shrink together or the JSON would be unbalanced.
  deepest.replace(deepest.find("[["), 1, "");
  deepest.replace(deepest.find("]]"), 1, "");
  EXPECT_TRUE(decode_task(deepest).ok());
}

// Hex digits of either case are accepted, but only with the hyphens in place and nothing before or
// after the id.
TEST(DecodeTask, TaskIdMustBeAUuid) {
  const auto with_id = [](const std::string& id) {
    return R"({"task_id":")" + id +
           R"(","kind":"sha256_batch","payload":{},"lease_token":"t",)"
           R"("required_device":"cpu","lease_seconds":6,"attempt":1})";
  };
  for (const std::string id :
       {"5c3a2f10-8d44-4c55-9e66-777788889999", "5C3A2F10-8D44-4C55-9E66-77778888999F"}) {
    EXPECT_TRUE(decode_task(with_id(id)).ok()) << id;
  }
  for (const std::string id :
       {"", "t", "5c3a2f10-8d44-4c55-9e66-77778888999", "5c3a2f10-8d44-4c55-9e66-7777888899990",
        "5c3a2f10-8d44-4c55-9e66-77778888999g", "5c3a2f108d444c559e66777788889999abcd",
        "{5c3a2f10-8d44-4c55-9e66-777788889999}", "5c3a2f10-8d44-4c55-9e66-777788889999\\n",
        "5c3a2f10-8d44-4c55-9e66-77778888\\u001b[2J",
        "../../../v1/tasks/5c3a2f10-8d44-4c55-9e66-7777"}) {
    Result<Task> t = decode_task(with_id(id));
    ASSERT_FALSE(t.ok()) << id;
    // The text `{"task_id":` before the value is 11 characters long, so the reported column is the
    // same for every id here.
    EXPECT_EQ(t.error().message,
              "invalid value: expected a UUID for field `task_id` at line 1 column 11")
        << id;
  }
}

// Fills the Task directly, so no decoder rule applies: the id "t" would be refused by decode_task.
Task task_of(const std::string& kind, const std::string& payload,
             const std::string& device = "cpu") {
  Task t;
  t.task_id = "t";
  t.kind = kind;
  t.payload = payload;
  t.required_device = device;
  t.lease_seconds = 60;
  t.attempt = 1;
  return t;
}

// Gives the result text, or "ERR " and the message, so that one string comparison covers success
// and failure. The default runner path does not exist, so a test that names no runner cannot get
// its result from one.
std::string outcome(const Task& t, const std::string& runner = "/nonexistent/runner") {
  Result<std::string> r = execute_task(t, runner);
  return r.ok() ? r.value() : "ERR " + r.error().message;
}

// The result is a JSON string of lower-case hex. Unlike the fields of a claim reply, keys repeated
// inside the payload are allowed.
TEST(ExecuteTask, Sha256Chain) {
  const std::string expected = std::string("\"") + kDigest + "\"";
  EXPECT_EQ(outcome(task_of("sha256_batch", R"({"input":"vorn-self-test","iterations":1})")),
            expected);
  // The device plays no part for this kind.
  EXPECT_EQ(outcome(task_of("sha256_batch", R"({"input":"vorn-self-test","iterations":1})", "gpu")),
            expected);
  // Extra keys and repeated keys: the last one counts.
  EXPECT_EQ(outcome(task_of("sha256_batch",
                            R"({"iterations":7,"input":"vorn-self-test","iterations":1,"z":0})")),
            expected);
  std::string long_input(10000, 'a');
  std::string r =
      outcome(task_of("sha256_batch", R"({"input":")" + long_input + R"(","iterations":2})"));
  // 64 hex digits and the two quotes make 66 characters, however long the input is.
  EXPECT_EQ(r.size(), 66u) << r;
}

// The payload "text" lacks both members and is reported for its input, so the input is checked
// before the iterations.
TEST(ExecuteTask, Sha256Refusals) {
  struct Case {
    const char* payload;
    const char* text;
  };
  // Two errors divide the iteration counts. What is not an unsigned 64-bit integer in plain form
  // is "Invalid iterations", including 5.0, 1e3 and 18446744073709551616. One less than that last
  // number is a valid integer and fails only the workload size check, as do 0 and 1000001.
  const Case cases[] = {
      {R"({"iterations":1})", "ERR Invalid SHA input"},
      {R"({"input":null,"iterations":1})", "ERR Invalid SHA input"},
      {R"({"Input":"x","iterations":1})", "ERR Invalid SHA input"},
      {R"({"input":5,"iterations":1})", "ERR Invalid SHA input"},
      {R"("text")", "ERR Invalid SHA input"},
      {R"({"input":"x"})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":-1})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":2.5})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":5.0})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":1e3})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":"3"})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":18446744073709551616})", "ERR Invalid iterations"},
      {R"({"input":"x","iterations":0})", "ERR Invalid SHA workload size"},
      {R"({"input":"x","iterations":1000001})", "ERR Invalid SHA workload size"},
      {R"({"input":"x","iterations":18446744073709551615})", "ERR Invalid SHA workload size"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(task_of("sha256_batch", c.payload)), c.text) << c.payload;
}

// Kinds are matched with their letter case. The payload would suit sha256_batch, so the refusal
// comes from the kind alone.
TEST(ExecuteTask, UnsupportedKinds) {
  for (const char* kind : {"SHA256_BATCH", "Vector_Add_F32", "", "matrix"}) {
    EXPECT_EQ(outcome(task_of(kind, R"({"input":"x","iterations":1})")),
              "ERR Unsupported workload");
  }
}

TEST(ExecuteTask, VectorAddOnTheCpu) {
  // Only the exact text "gpu" selects the runner. "GPU" and the empty device compute on the CPU,
  // which shows because the default runner path would otherwise give an error.
  for (const char* device : {"cpu", "either", "GPU", ""}) {
    EXPECT_EQ(outcome(task_of("vector_add_f32", R"({"a":[1.5,-2.0],"b":[2.0,4.0]})", device)),
              "[3.5,2.0]")
        << device;
  }
  // The sum is made in float and printed with the digits of that float widened to double, hence
  // not 0.3.
  EXPECT_EQ(outcome(task_of("vector_add_f32", R"({"a":[0.1],"b":[0.2]})")),
            "[0.30000001192092896]");
  // 1e-50 is too small for a float and becomes 0 without an error. The long integer does not fit
  // 64 bits and is read as a floating-point number.
  EXPECT_EQ(outcome(task_of("vector_add_f32",
                            R"({"a":[1e-50, 123456789012345678901234567890],"b":[0, 0]})")),
            "[0.0,1.2345678918272927e+29]");
}

TEST(ExecuteTask, VectorAddRefusals) {
  struct Case {
    const char* payload;
    const char* text;
  };
  // 1e39 fits a double but not a float, so it is refused on reading. 3e38 fits, but 3e38 + 3e38
  // passes the float maximum of about 3.4e38, which only the check of the sum can find.
  const Case cases[] = {
      {R"({"b":[1]})", "ERR Expected float array"},
      {R"({"a":{"0":1},"b":[1]})", "ERR Expected float array"},
      {R"({"A":[1],"b":[1]})", "ERR Expected float array"},
      {R"([1,2])", "ERR Expected float array"},
      {R"({"a":[1,null],"b":[1,2]})", "ERR Invalid float"},
      {R"({"a":[1,"2"],"b":[1,2]})", "ERR Invalid float"},
      {R"({"a":[1e39],"b":[1]})", "ERR Non-finite float"},
      {R"({"a":[-3.5e38],"b":[1]})", "ERR Non-finite float"},
      // A fault in a is named even when b has one as well.
      {R"({"a":[null],"b":"x"})", "ERR Invalid float"},
      {R"({"a":[1],"b":[null]})", "ERR Invalid float"},
      {R"({"a":[],"b":[]})", "ERR Invalid vector dimensions"},
      {R"({"a":[1,2],"b":[1]})", "ERR Invalid vector dimensions"},
      {R"({"a":[3e38],"b":[3e38]})", "ERR Non-finite vector result"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(task_of("vector_add_f32", c.payload)), c.text) << c.payload;
  }
  // Starts with two ones, and the loop adds 99999 more. Both vectors are equally long, so the
  // refusal is for the size and not for a mismatch.
  std::string big = "[" + std::string("1,") + "1";
  for (int i = 0; i < 100000 - 1; ++i) big += ",1";
  big += "]";  // 100001 elements
  EXPECT_EQ(outcome(task_of("vector_add_f32", R"({"a":)" + big + R"(,"b":)" + big + "}")),
            "ERR Invalid vector dimensions");
}

// A GPU task whose runner is missing or gives a bad result must fail. Falling back to the CPU
// would show as "[3.5,2.0]" in the first and last checks.
TEST(ExecuteTask, GpuDeviceUsesTheRunnerWithoutFallback) {
  const Task t = task_of("vector_add_f32", R"({"a":[1.5,-2.0],"b":[2.0,4.0]})", "gpu");
  EXPECT_EQ(outcome(t, "/nonexistent/runner"), "ERR VORN CUDA runtime unavailable");
  ::setenv("FAKE_RUNNER_MODE", "correct", 1);
  EXPECT_EQ(outcome(t, VORN_FAKE_RUNNER), "[3.5,2.0]");
  ::setenv("FAKE_RUNNER_MODE", "nan", 1);
  EXPECT_EQ(outcome(t, VORN_FAKE_RUNNER), "ERR Invalid GPU result");
}

TEST(ReadFloatArray, DoubleFirstThenNearestFloat) {
  json::Document doc;
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and ties to the even
  // one. 1e-46 is under half of the smallest float, about 1.4e-45, and becomes 0. 3.4028235e38
  // rounds to the largest float and must not count as overflow.
  ASSERT_TRUE(doc.Parse(R"([1, -0, 0.1, 16777217, 3.4028235e38, 1e-46, 1.0000000596046448])").ok());
  Result<std::vector<float>> v = read_float_array(doc.root());
  ASSERT_TRUE(v.ok()) << v.error().message;
  ASSERT_EQ(v->size(), 7u);
  EXPECT_EQ((*v)[0], 1.0f);
  // -0.0f == 0.0f holds, so only the sign bit shows that the minus of `-0` was kept.
  EXPECT_TRUE(std::signbit((*v)[1]));
  EXPECT_EQ((*v)[2], 0.1f);
  EXPECT_EQ((*v)[3], 16777216.0f);
  EXPECT_EQ((*v)[4], 3.4028235e38f);
  EXPECT_EQ((*v)[5], 0.0f);
  // Double rounding: the literal rounds to a double exactly halfway between
  // two floats, which then ties to even (1.0), where a direct rounding of the
  // decimal would give the float above.
  EXPECT_EQ((*v)[6], 1.0f);

  ASSERT_TRUE(doc.Parse("[]").ok());
  // An empty array is no error at this level; vector_add_f32 refuses it later through its
  // dimension check.
  EXPECT_TRUE(read_float_array(doc.root())->empty());
}

// A float is widened to double before printing, so 2e-5f shows the digits of its double value.
// Whole numbers keep ".0", and negative zero keeps its sign.
TEST(ResultNumbers, WorkerNumberForm) {
  struct Case {
    float v;
    const char* text;
  };
  // The form follows the decimal exponent of the widened value: 1e15f is really 999999986991104,
  // just under 10^15, and so stays positional. Positive exponents are written with a plus sign.
  const Case cases[] = {
      {3.5f, "3.5"},
      {2.0f, "2.0"},
      {100.0f, "100.0"},
      {0.25f, "0.25"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {0.001953125f, "0.001953125"},
      {0.1f + 0.2f, "0.30000001192092896"},
      {2e-5f, "0.000019999999494757503"},  // exponent -5: still positional
      {1e-5f, "9.999999747378752e-6"},     // exponent -6
      {1e15f, "999999986991104.0"},        // exponent 14
      {1e16f, "1.0000000272564224e+16"},   // exponent 16
      {1.5e-7f, "1.500000053056283e-7"},
      {3.4028235e38f, "3.4028234663852886e+38"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_result_json({c.v}), std::string("[") + c.text + "]") << c.text;
  }
  EXPECT_EQ(vector_result_json({1.0f, 0.5f}), "[1.0,0.5]");
}

}  // namespace
}  // namespace vorn::worker
