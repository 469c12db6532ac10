// Worker enrolment and heartbeats against a real coordinator and database.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

// Registers workers over HTTP, sends heartbeats with the token a registration returned, and checks
// the rows in workers and worker_capabilities. Refusals are followed by a row count, to show that
// bad input left nothing behind. Faults inside the database are made with a renamed table or with
// triggers; the coordinator must then answer 500 with the message of the failed step, and a
// registration must not leave half a worker.
class WorkersTest : public ApiTest {
 protected:
  // The headers passed in replace the default list instead of adding to it, so {} sends no
  // enrollment token at all.
  HttpResponse Register(const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {
                            {"X-Enrollment-Token", CoordinatorProcess::kEnrollmentToken}}) {
    return api->request("POST", "/v1/workers/register", body, headers);
  }
};

// Name and capabilities are enough to register. It serves wherever the body must not be the reason
// for a refusal.
constexpr const char* kValidBody = R"({"name":"w1","capabilities":["cpu"]})";

TEST_F(WorkersTest, EnrollmentTokenIsCheckedBeforeTheBody) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string error;
  };
  const std::string tok = CoordinatorProcess::kEnrollmentToken;
  // Two rows share the broken body "{": with a wrong token it gives 401 and with the right one
  // 400, which fixes the order of the checks. The five-character prefix shows that the whole token
  // must match, and the bearer row that the right token in another header does not count. Header
  // names are matched without regard to case.
  const Case cases[] = {
      {"no header", {}, kValidBody, 401, "invalid enrollment token"},
      {"bearer instead",
       {{"Authorization", "Bearer " + tok}},
       kValidBody,
       401,
       "invalid enrollment token"},
      {"wrong token",
       {{"X-Enrollment-Token", tok + "x"}},
       kValidBody,
       401,
       "invalid enrollment token"},
      {"prefix of token",
       {{"X-Enrollment-Token", tok.substr(0, 5)}},
       kValidBody,
       401,
       "invalid enrollment token"},
      {"empty header", {{"X-Enrollment-Token", ""}}, kValidBody, 401, "invalid enrollment token"},
      {"wrong token, bad body",
       {{"X-Enrollment-Token", "nope"}},
       "{",
       401,
       "invalid enrollment token"},
      {"header name in other case, bad body",
       {{"x-enrollment-TOKEN", tok}},
       "{",
       400,
       "invalid request"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Register(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.what;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers"), "0");
}

TEST_F(WorkersTest, BodyValidation) {
  const std::string s150(150, 'n');
  std::string three50, three51;
  for (int i = 0; i < 50; ++i) three50 += "\xe2\x82\xac";  // euro sign, 3 bytes
  // The limit on names counts bytes, not characters: 50 euro signs are 150 bytes and pass, while
  // 51 are 153 bytes and fail although they are far fewer than 150 characters.
  three51 = three50 + "\xe2\x82\xac";
  // The name goes into the JSON as it is, so the escapes in the table are decoded by the
  // coordinator. It then sees a tab, a newline, a no-break space and an ideographic space, and
  // must treat that name as blank.
  auto named = [](const std::string& name) {
    return R"({"name":")" + name + R"(","capabilities":["cpu"]})";
  };
  auto caps = [](const std::string& list) { return R"({"name":"w","capabilities":)" + list + "}"; };
  // Adds one member to a body that is valid without it, so that member alone decides the outcome.
  auto with = [](const std::string& member) {
    return R"({"name":"w","capabilities":["cpu"],)" + member + "}";
  };
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: accepted
  };
  // The message shows the stage. A wrong JSON type or an unknown member is an "invalid request", a
  // value out of range is "invalid worker information", and a bad entry in the list is "invalid
  // capabilities". The list of 11 entries also holds duplicates, yet it gets the message for
  // worker information, so its length is checked before its entries. The number limits are
  // inclusive: 0 and 4096 cores pass, -1 and 4097 do not.
  const Case cases[] = {
      {named("   "), 400, "invalid worker information"},
      {named("\\t\\n\\u00a0\\u3000"), 400, "invalid worker information"},
      {named(""), 400, "invalid worker information"},
      {named(s150), 201, ""},
      {named(s150 + "n"), 400, "invalid worker information"},
      {named(three50), 201, ""},
      {named(three51), 400, "invalid worker information"},
      {named("  padded  "), 201, ""},
      {caps("[]"), 400, "invalid worker information"},
      {caps("null"), 400, "invalid worker information"},
      {caps(
           R"(["cpu","gpu","sha256_batch","vector_add_f32","cpu","gpu","sha256_batch","vector_add_f32","cpu","gpu","cpu"])"),
       400, "invalid worker information"},
      {caps(R"(["cpu","cpu"])"), 400, "invalid capabilities"},
      {caps(R"(["CPU"])"), 400, "invalid capabilities"},
      {caps(R"(["cpu",null])"), 400, "invalid capabilities"},
      {caps(R"(["tpu"])"), 400, "invalid capabilities"},
      {with(R"("cpu_cores":0)"), 201, ""},
      {with(R"("cpu_cores":4096)"), 201, ""},
      {with(R"("cpu_cores":-1)"), 400, "invalid worker information"},
      {with(R"("cpu_cores":4097)"), 400, "invalid worker information"},
      {with(R"("cpu_cores":4.5)"), 400, "invalid request"},
      {with(R"("cpu_cores":"4")"), 400, "invalid request"},
      {with(R"("memory_bytes":-1)"), 400, "invalid worker information"},
      {with(R"("gpu_vram_bytes":-1)"), 400, "invalid worker information"},
      {with(R"("gpu_vendor":")" + std::string(101, 'v') + "\""), 400, "invalid worker information"},
      {with(R"("gpu_model":")" + std::string(150, 'm') + "\""), 201, ""},
      {with(R"("gpu_model":")" + std::string(151, 'm') + "\""), 400, "invalid worker information"},
      {with(R"("gpu_driver":")" + std::string(101, 'd') + "\""), 400, "invalid worker information"},
      {with(R"("cuda_version":")" + std::string(101, 'c') + "\""), 400,
       "invalid worker information"},
      {with(R"("hostname":"x")"), 400, "invalid request"},
      {std::string(kValidBody) + " {}", 400, "invalid request"},
      {"null", 400, "invalid worker information"},
      {"[]", 400, "invalid request"},
  };
  // Counted from the table so that the final check follows it; the present rows accept 6 workers.
  int accepted = 0;
  for (const Case& c : cases) {
    HttpResponse r = Register(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error.empty()) {
      ++accepted;
      EXPECT_EQ(JsonMember(r.body, "status"), "registered") << c.body;
    } else {
      EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body;
    }
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers"), std::to_string(accepted));
}

TEST_F(WorkersTest, EnrolmentStoresTheWorkerAndOnlyTheTokenHash) {
  // The values are picked to show what is kept as sent: the spaces around the name, the order of
  // the capabilities, the angle brackets, and byte counts too large for 32 bits. CUDA_VERSION in
  // capitals must still fill the cuda_version column.
  HttpResponse r = Register(
      R"({"name":" gpu box ","capabilities":["vector_add_f32","gpu","cpu"],"cpu_cores":16,)"
      R"("memory_bytes":68719476736,"gpu_vendor":"NVIDIA","gpu_model":"RTX <4090>",)"
      R"("gpu_vram_bytes":25769803776,"gpu_driver":"550.1","CUDA_VERSION":"12.4"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  std::string token = JsonMember(r.body, "token").value_or("");
  std::string id = JsonMember(r.body, "worker_id").value_or("");
  EXPECT_EQ(r.body,
            R"({"status":"registered","token":")" + token + R"(","worker_id":")" + id + "\"}\n");
  // 32 bytes take 43 characters in base64url without padding; the next check allows just that
  // alphabet, so a trailing = would fail.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  db::Result row = db.exec(
      "SELECT name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, gpu_model, "
      "gpu_vram_bytes, gpu_driver, cuda_version, tasks_completed, "
      "last_heartbeat_at > now() - interval '1 minute', id::text "
      "FROM workers");
  ASSERT_EQ(row.rows(), 1);
  EXPECT_EQ(row.get(0, 0), " gpu box ");  // stored untrimmed
  // The column holds the SHA-256 of the token in the reply, while the heartbeat below sends the
  // plain token.
  EXPECT_EQ(row.get(0, 1), sha256_hex(token));
  EXPECT_EQ(row.get(0, 2), "online");
  EXPECT_EQ(row.get(0, 3), "16");
  EXPECT_EQ(row.get(0, 4), "68719476736");
  EXPECT_EQ(row.get(0, 5), "NVIDIA");
  EXPECT_EQ(row.get(0, 6), "RTX <4090>");
  EXPECT_EQ(row.get(0, 7), "25769803776");
  EXPECT_EQ(row.get(0, 8), "550.1");
  EXPECT_EQ(row.get(0, 9), "12.4");
  EXPECT_EQ(row.get(0, 10), "0");
  EXPECT_EQ(row.get(0, 11), "t");
  EXPECT_EQ(row.get(0, 12), id);
  // ctid is the physical place of a row, which in this freshly filled table follows the order of
  // insertion. The capabilities must therefore be stored in the order sent, each with version 1.
  EXPECT_EQ(db.scalar("SELECT string_agg(capability || ':' || version, ',' ORDER BY ctid) "
                      "FROM worker_capabilities WHERE worker_id = $1::uuid",
                      {id}),
            "vector_add_f32:1,gpu:1,cpu:1");

  // The token works at once.
  HttpResponse hb = api->post("/v1/workers/heartbeat", "", token);
  EXPECT_EQ(hb.status, 200);
  EXPECT_EQ(hb.body, "{\"status\":\"online\"}\n");

  // Enrolling again with the same name makes a second worker.
  EXPECT_EQ(Register(R"({"name":" gpu box ","capabilities":["cpu"]})").status, 201);
  // Names need not be unique, and each registration must get a token of its own.
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT token_hash) FROM workers"), "2");
}

// A NUL cannot be stored in text (nor cut off silently): bad input, refused
// before the database.
TEST_F(WorkersTest, TextWithNulIsRefusedBeforeTheDatabase) {
  for (const char* member : {"name", "gpu_vendor", "gpu_model", "gpu_driver", "cuda_version"}) {
    HttpResponse r = Register(R"({"capabilities":["cpu"],"name":"w",")" + std::string(member) +
                              R"(":"a\u0000b"})");
    EXPECT_EQ(r.status, 400) << member;
    EXPECT_EQ(r.body, ErrorBody("invalid worker information")) << member;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers"), "0");
}

TEST_F(WorkersTest, FailedCapabilityInsertLeavesNoWorker) {
  // The workers table stays intact, so just the capability step can fail. No row in workers
  // afterwards means that the worker is not kept without its capabilities.
  db.exec("ALTER TABLE worker_capabilities RENAME TO worker_capabilities_gone");
  HttpResponse r = Register(kValidBody);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("capability registration failed"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers"), "0");
}

TEST_F(WorkersTest, FailedCommitLeavesNoWorker) {
  // A check deferred to the commit makes the commit itself fail.
  db::Result fault = db.connection().exec_script(
      "CREATE FUNCTION injected_failure() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'injected failure'; END$$; "
      "CREATE CONSTRAINT TRIGGER injected AFTER INSERT ON worker_capabilities "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION injected_failure()");
  // Stops here if the trigger could not be made, since the registration would then simply succeed.
  ASSERT_TRUE(fault.ok()) << fault.error();
  HttpResponse r = Register(kValidBody);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("registration commit failed"));
  // The trigger waits for the commit, so the inserts themselves went through. PostgreSQL rolls
  // back a transaction whose commit fails, and both tables must be empty again.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM worker_capabilities"), "0");
}

TEST_F(WorkersTest, HeartbeatRefreshesAndRevivesWithAnyBody) {
  EnrolledWorker w = Enroll();
  db.exec("UPDATE workers SET status = 'offline', last_heartbeat_at = now() - interval '1 hour'");
  // A heartbeat is judged by its token alone: an empty body, text that is not JSON and an unknown
  // member must all be accepted.
  const std::string bodies[] = {"", "{}", "not json at all", R"({"unknown":1})"};
  for (const std::string& body : bodies) {
    // Set back in every round; otherwise the heartbeat of the round before would satisfy the
    // checks.
    db.exec("UPDATE workers SET status = 'offline', last_heartbeat_at = now() - interval '1 hour'");
    HttpResponse r = api->post("/v1/workers/heartbeat", body, w.token);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"status\":\"online\"}\n");
    // Joining text with booleans spells them out, so one string covers the status and both times.
    EXPECT_EQ(db.scalar("SELECT status || (last_heartbeat_at > now() - interval '1 minute') || "
                        "(updated_at > now() - interval '1 minute') FROM workers"),
              "onlinetruetrue")
        << body;
  }
}

TEST_F(WorkersTest, HeartbeatThatChangesNoRowFails) {
  EnrolledWorker w = Enroll();
  // A trigger that swallows the update makes the row count 0.
  db.exec(
      "CREATE FUNCTION skip_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RETURN NULL; END$$");
  // A BEFORE trigger that returns NULL makes PostgreSQL skip the row without an error, so the
  // UPDATE succeeds and the row count is the sole sign that nothing changed. It is created after
  // Enroll, so the enrolment is not affected.
  db.exec(
      "CREATE TRIGGER skip BEFORE UPDATE ON workers FOR EACH ROW EXECUTE FUNCTION skip_update()");
  // The token is valid and the worker exists, so the answer must be the 500 for a failed heartbeat
  // and not a 401.
  HttpResponse r = api->post("/v1/workers/heartbeat", "", w.token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("heartbeat failed"));
}

}  // namespace
}  // namespace vorn::test
