/*
 * Checks the JSON messages that pass between worker and coordinator, using one field table per
 * message for both writing and reading. A record is written through its table, compared with the
 * exact text, and decoded again, in one case into the different type the receiving side uses.
 * Field order in the output comes from the table, so a reordered table changes the expected
 * strings. The last tests fix which request bodies are refused and with which error.
 */
#include "vorn/worker_api.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

// The table is a function that takes the record's address and returns its fields, so one helper
// serves every message type.
template <typename Record, typename Table>
std::string Write(Record* r, Table table, json::Escaping escaping = json::Escaping::kHtmlSafe) {
  std::string out;
  json::Writer w(&out, escaping);
  json::write_record(w, table(r));
  return out;
}

TEST(WorkerApi, ClaimedTaskIsWrittenInItsOrderAndReadsBack) {
  ClaimedTask t{"5c3a2f10-8d44-4c55-9e66-777788889999",
                "sha256_batch",
                R"({"input":"a<b","iterations":1})",
                std::string(64, 'f'),
                "0f0e0d0c-0b0a-4090-8070-605040302010",
                "2030-01-01T00:00:00.5Z",
                "either",
                60,
                4294967295u};
  // Strings are HTML-escaped in this mode, yet the payload keeps its bare a<b: it is passed on as
  // raw JSON, so its bytes stay as they were.
  const std::string text = Write(&t, claimed_task_fields);
  EXPECT_EQ(text, R"({"task_id":"5c3a2f10-8d44-4c55-9e66-777788889999","kind":"sha256_batch",)"
                  R"("payload":{"input":"a<b","iterations":1},"payload_hash":")" +
                      std::string(64, 'f') +
                      R"(","lease_token":"0f0e0d0c-0b0a-4090-8070-605040302010",)"
                      R"("lease_expires_at":"2030-01-01T00:00:00.5Z","required_device":"either",)"
                      R"("lease_seconds":60,"attempt":4294967295})");
  ClaimedTask back;
  ASSERT_TRUE(json::decode_record(text, claimed_task_fields(&back)).ok());
  // Writing the decoded record again compares all fields at once; a field lost in reading would
  // change the text.
  EXPECT_EQ(Write(&back, claimed_task_fields), text);
}

TEST(WorkerApi, EnrollmentIsWrittenAlphabeticallyAndReadByTheCoordinator) {
  EnrollmentRequest sent;
  sent.name = "box \"1\" <a>";
  sent.capabilities = {"cpu", "sha256_batch"};
  sent.cpu_cores = 8;
  sent.memory_bytes = 17179869184u;
  sent.gpu_model = "M";
  sent.gpu_vram_bytes = 1;
  const std::string text =
      Write(&sent, register_request_fields<uint64_t>, json::Escaping::kStandard);
  EXPECT_EQ(text, R"({"capabilities":["cpu","sha256_batch"],"cpu_cores":8,"cuda_version":"",)"
                  R"("gpu_driver":"","gpu_model":"M","gpu_vendor":"","gpu_vram_bytes":1,)"
                  R"("memory_bytes":17179869184,"name":"box \"1\" <a>"})");
  // The receiving type is a different struct, filled through the same table template, so a name
  // changed in the table changes on both sides together.
  RegisterRequest got;
  ASSERT_TRUE(json::decode_record(text, register_request_fields(&got)).ok());
  EXPECT_EQ(got.name, sent.name);
  EXPECT_EQ(got.capabilities, sent.capabilities);
  EXPECT_EQ(got.cpu_cores, 8);
  EXPECT_EQ(got.memory_bytes, 17179869184);
  EXPECT_EQ(got.gpu_model, "M");
  EXPECT_EQ(got.gpu_vram_bytes, 1);
}

TEST(WorkerApi, CoordinatorReadingOfRequests) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A name missing from the table is refused, as is a number where a string is expected. The
  // result field takes any JSON value, here an array, a string and a number.
  const Case cases[] = {
      {R"({"lease_token":"t","result":[1.5, 2]})", true},
      {R"({"LEASE_TOKEN":"t","Result":"x"})", true},  // names without regard to case
      {R"({"lease_token":"t","result":1,"extra":0})", false},
      {R"({"lease_token":5})", false},
  };
  for (const Case& c : cases) {
    ResultRequest r;
    EXPECT_EQ(json::decode_record(c.body, result_request_fields(&r)).ok(), c.ok) << c.body;
  }
  ResultRequest r;
  ASSERT_TRUE(
      json::decode_record(R"({"lease_token":"t","result":[1.5, 2]})", result_request_fields(&r))
          .ok());
  EXPECT_EQ(r.result, "[1.5, 2]");  // raw, as it came
  // The space after the comma survives the second writing too, since raw values are not compacted.
  EXPECT_EQ(Write(&r, result_request_fields), R"({"lease_token":"t","result":[1.5, 2]})");

  LeaseRequest lease{"tok"};
  EXPECT_EQ(Write(&lease, lease_request_fields), R"({"lease_token":"tok"})");
  Registration reg{"registered", "tk", "id"};
  EXPECT_EQ(Write(&reg, registration_fields),
            R"({"status":"registered","token":"tk","worker_id":"id"})");
}

TEST(WorkerApi, UnsignedFieldsRefuseWhatTheyCannotHold) {
  struct Case {
    const char* body;
    json::DecodeError error;
  };
  // attempt holds 32 bits and lease_seconds 64, and each is tried at its maximum and one above. A
  // negative number counts as out of range, 1.0 as not an integer although its value is whole, and
  // a quoted number as the wrong type.
  const Case cases[] = {
      {R"({"attempt":4294967295,"lease_seconds":18446744073709551615})", json::DecodeError::kNone},
      {R"({"attempt":4294967296})", json::DecodeError::kOutOfRange},
      {R"({"attempt":-1})", json::DecodeError::kOutOfRange},
      {R"({"lease_seconds":18446744073709551616})", json::DecodeError::kOutOfRange},
      {R"({"lease_seconds":1.0})", json::DecodeError::kNotInteger},
      {R"({"attempt":"1"})", json::DecodeError::kWrongType},
  };
  for (const Case& c : cases) {
    ClaimedTask t;
    EXPECT_EQ(json::decode_record(c.body, claimed_task_fields(&t)).error, c.error) << c.body;
  }
}

}  // namespace
}  // namespace vorn
