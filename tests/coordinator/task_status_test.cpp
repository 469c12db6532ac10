// "GET /v1/tasks/{id}" and "GET /v1/tasks/{id}/events" through a running
// coordinator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/test_support.h"
#include "vorn/json.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

const std::string kApi = CoordinatorProcess::kApiToken;

// Each test gets its own database and its own coordinator process, since gtest builds a new
// fixture object per test. The tests drive the coordinator over HTTP and compare its replies with
// rows read straight from the same database.
class TaskStatus : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so no test uses http_
  // while it is still null. POSIX counts TZ offsets west of UTC as positive, so "XST-5:30" means
  // five and a half hours ahead.
  void SetUp() override {
    if (CoordinatorBinary().empty()) GTEST_SKIP() << "coordinator not built";
    // A zone of +05:30 shows that task times are written in the
    // coordinator's local zone with its offset.
    ASSERT_TRUE(coordinator_.start_for(db_, {{"TZ", "XST-5:30"}})) << coordinator_.stderr_text();
    http_ = std::make_unique<HttpClient>(coordinator_.port());
  }

  // The input is pasted into the JSON unescaped, so it must hold no quote or backslash. The 2
  // iterations must match the count given to computeSHA256Batch in the tests, or a correct digest
  // would be refused.
  std::string createTask(const std::string& input) {
    HttpResponse r = http_->post(
        "/v1/tasks",
        R"({"kind":"sha256_batch","payload":{"input":")" + input + R"(","iterations":2}})", kApi);
    EXPECT_EQ(r.status, 201) << r.body;
    return JsonMember(r.body, "task_id").value_or("");
  }

  // The database's time of `column` of the task as RFC 3339 at +05:30, with
  // trailing zeros of the fraction dropped.
  std::string localTime(const std::string& id, const std::string& column) {
    // The column name is joined into the SQL because a bind parameter cannot stand for an
    // identifier. The id must name an existing row, as the result is dereferenced unchecked.
    std::string t =
        *db_.scalar("SELECT to_char(" + column +
                        " AT TIME ZONE INTERVAL '05:30', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') "
                        "FROM tasks WHERE id = $1::uuid",
                    {id});
    while (t.back() == '0') t.pop_back();
    // "12:00:05.120000" ends as "12:00:05.12". "12:00:50.000000" is cut to "12:00:50." by the
    // loop, which stops at the point and so keeps the zero of the seconds; the point goes here.
    if (t.back() == '.') t.pop_back();
    return t + "+05:30";
  }

  // Declared before the coordinator and the client so that it is destroyed after both.
  TestDatabase db_;
  CoordinatorProcess coordinator_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(TaskStatus, QueuedTaskHasNullResultAndSucceededTaskItsVerifiedOne) {
  const std::string id = createTask("a<b");
  HttpResponse r = http_->get("/v1/tasks/" + id, kApi);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compares the whole body, so key order, the final newline and the difference between a null
  // result and an empty result_hash all count.
  EXPECT_EQ(r.body,
            R"({"created_at":")" + localTime(id, "created_at") +
                R"(","kind":"sha256_batch","result":null,"result_hash":"","status":"queued",)"
                R"("task_id":")" +
                id + R"(","updated_at":")" + localTime(id, "updated_at") + "\"}\n");

  EnrolledWorker w = EnrollWorker(*http_, {"cpu", "sha256_batch"});
  // This is the only task in the database, so the claim's lease belongs to id.
  HttpResponse claim = http_->get("/v1/worker/tasks/claim", w.token);
  ASSERT_EQ(claim.status, 200) << claim.body;
  const std::string digest = computeSHA256Batch("a<b", 2);
  HttpResponse submit = http_->post("/v1/worker/tasks/" + id + "/result",
                                    R"({"lease_token":")" + *JsonMember(claim.body, "lease_token") +
                                        R"(","result":")" + digest + "\"}",
                                    w.token);
  ASSERT_EQ(submit.status, 200) << submit.body;
  const std::string hash = JsonMember(submit.body, "result_hash").value_or("?");

  // Upper-case hexadecimal digits name the same task.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = http_->get("/v1/tasks/" + upper, kApi);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Document doc;
  ASSERT_TRUE(doc.Parse(r.body).ok()) << r.body;
  // The reply carries the id as first returned, not in the upper case of the request.
  EXPECT_EQ(doc.root().find("task_id")->string_value(), id);
  EXPECT_EQ(doc.root().find("status")->string_value(), "succeeded");
  EXPECT_EQ(doc.root().find("result")->raw(),
            "\"" + digest + "\"");  // a JSON value, not a string of one
  EXPECT_EQ(doc.root().find("result_hash")->string_value(), hash);
  EXPECT_EQ(doc.root().find("updated_at")->string_value(), localTime(id, "updated_at"));
}

// One digit more turns the well-formed unknown id into a malformed one. Asking for the events of
// an unknown task is no error: the list is just empty.
TEST_F(TaskStatus, MalformedAndUnknownIds) {
  const std::string unknown = "6f1c2a8e-0000-4000-8000-00000000abcd";
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/tasks/abc", 400, "{\"error\":\"invalid task ID\"}\n"},
      {"/v1/tasks/" + unknown + "0", 400, "{\"error\":\"invalid task ID\"}\n"},
      {"/v1/tasks/" + unknown, 404, "{\"error\":\"task not found\"}\n"},
      {"/v1/tasks/abc/events", 400, "{\"error\":\"invalid task ID\"}\n"},
      {"/v1/tasks/" + unknown + "/events", 200, "[]\n"},
  };
  for (const Case& c : cases) {
    HttpResponse r = http_->get(c.target, kApi);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
  }
  // With a good token these two would give 404 and 200, so a 401 shows that authorization is
  // decided first.
  EXPECT_EQ(http_->get("/v1/tasks/" + unknown, "wrong").status, 401);
  EXPECT_EQ(http_->get("/v1/tasks/" + unknown + "/events").status, 401);
}

TEST_F(TaskStatus, EventsFollowTheTaskNewestFirst) {
  const std::string id = createTask("road");
  EnrolledWorker w = EnrollWorker(*http_, {"cpu", "sha256_batch"});
  // Claims afresh on each call, because the second submission needs the task to be claimable again
  // after the refused one.
  auto claimAndSubmit = [&](const std::string& result) {
    HttpResponse claim = http_->get("/v1/worker/tasks/claim", w.token);
    EXPECT_EQ(claim.status, 200) << claim.body;
    return http_
        ->post("/v1/worker/tasks/" + id + "/result",
               R"({"lease_token":")" + JsonMember(claim.body, "lease_token").value_or("") +
                   R"(","result":")" + result + "\"}",
               w.token)
        .status;
  };
  EXPECT_EQ(claimAndSubmit("wrong"), 422);
  EXPECT_EQ(claimAndSubmit(computeSHA256Batch("road", 2)), 200);

  HttpResponse r = http_->get("/v1/tasks/" + id + "/events", kApi);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find_first_of(" \t\r"), std::string::npos) << r.body;
  // The first newline is also the last character, so there is exactly one.
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
  json::Document doc;
  ASSERT_TRUE(doc.Parse(r.body).ok()) << r.body;
  std::vector<std::string> types;
  for (json::Value e : doc.root().elements()) {
    std::vector<std::string_view> keys;
    for (json::Member m : e.members()) keys.push_back(m.key);
    // Vector equality also fixes the order of the keys and rules out extra ones.
    EXPECT_EQ(keys, (std::vector<std::string_view>{"event_type", "created_at"}));
    types.emplace_back(e.find("event_type")->string_value());
  }
  // Read from the end: created, claimed, refused with 422, claimed again, succeeded.
  EXPECT_EQ(types, (std::vector<std::string>{"succeeded", "claimed", "verification_failed",
                                             "claimed", "created"}));
  // The time is the database's own JSON rendering of the column.
  EXPECT_EQ(std::string((*doc.root().elements().begin()).find("created_at")->raw()),
            db_.scalar("SELECT to_json(created_at)::text FROM task_events WHERE task_id = "
                       "$1::uuid ORDER BY id DESC LIMIT 1",
                       {id})
                .value_or(""));
}

// The task has 151 events with its own "created" one. Time decides the order first and the id
// breaks ties, which works here because now() is constant within the one INSERT.
TEST_F(TaskStatus, EventsAreCappedAtTheNewestHundred) {
  const std::string id = createTask("many");
  // 150 more events: e1..e150 in insert order, all at one time except e1..e10,
  // which carry a later time and so come first despite their smaller ids.
  db_.exec(
      "INSERT INTO task_events (task_id, event_type, event_data, created_at) "
      "SELECT $1::uuid, 'e' || n, '{}', CASE WHEN n <= 10 THEN now() + interval '1 hour' "
      "ELSE now() + interval '1 minute' END FROM generate_series(1, 150) n ORDER BY n",
      {id});
  HttpResponse r = http_->get("/v1/tasks/" + id + "/events", kApi);
  ASSERT_EQ(r.status, 200);
  json::Document doc;
  ASSERT_TRUE(doc.Parse(r.body).ok()) << r.body;
  std::vector<std::string> got;
  for (json::Value e : doc.root().elements())
    got.emplace_back(e.find("event_type")->string_value());
  std::vector<std::string> want;
  for (int n = 10; n >= 1; --n) want.push_back("e" + std::to_string(n));
  // The ten later events leave room for 90 more, e150 down to e61. The events e11 to e60 and
  // "created" fall off; ordering by id alone would give e150 to e51 instead.
  for (int n = 150; n > 60; --n) want.push_back("e" + std::to_string(n));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorn::test
