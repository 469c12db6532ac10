// Handing a lease back: the task is queued and announced at once, the
// attempt is given back, and only the holder of a live lease may do it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"

namespace vorn::test {
namespace {

class ReleaseTest : public ApiTest {
 protected:
  HttpResponse Release(const EnrolledWorker& w, const std::string& task, const std::string& lease) {
    return api->post("/v1/worker/tasks/" + task + "/release", R"({"lease_token":")" + lease + "\"}",
                     w.token);
  }
  std::string TaskState() {
    return db
        .scalar(
            "SELECT concat_ws('|', status, attempts, coalesce(last_error, '-'), "
            "assigned_worker_id IS NULL AND lease_token IS NULL AND "
            "lease_expires_at IS NULL) FROM tasks")
        .value_or("");
  }
};

TEST_F(ReleaseTest, QueuesAnnouncesAndGivesTheAttemptBack) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  Start({{"REDIS_ADDR", redis.addr()}});
  EnrolledWorker a = Enroll();
  EnrolledWorker b = Enroll();
  // One attempt only: a release that counted would leave nothing to claim.
  const std::string id = NewShaTask("x", 1, R"(,"max_attempts":1)");
  RedisSubscriber sub(redis.addr());
  ASSERT_TRUE(sub.ok());

  auto [task, lease] = ClaimOne(a);
  ASSERT_EQ(task, id);
  HttpResponse r = Release(a, id, lease);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"released\"}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");

  EXPECT_EQ(TaskState(), "queued|0|-|t");
  EXPECT_EQ(sub.drain(), std::vector<std::string>{id});
  EXPECT_EQ(db.scalar("SELECT concat_ws('|', status, error_code, finished_at IS NOT NULL) "
                      "FROM task_attempts WHERE lease_token = $1::uuid",
                      {lease}),
            "expired|released|t");
  EXPECT_EQ(db.scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM task_events"),
            "created,claimed,released");
  EXPECT_EQ(db.scalar("SELECT event_data::text FROM task_events WHERE event_type = 'released'"),
            R"({"attempt": 1, "worker_id": ")" + a.id + "\"}");

  // Handed back once: the same lease is gone.
  HttpResponse again = Release(a, id, lease);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorBody("lease expired or invalid"));

  // Another worker takes it at once, as attempt 1 again.
  HttpResponse next = Claim(b);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(JsonMember(next.body, "task_id"), id);
  EXPECT_EQ(JsonMember(next.body, "attempt"), "1");
  EXPECT_EQ(TaskState(), "running|1|-|f");
  EXPECT_EQ(sub.drain(), std::vector<std::string>{});
}

// A worker that claims and releases one task over and over: its releases
// are given back only as many times as the task has attempts; after that
// each one uses an attempt up, as an expired lease does, and the task ends
// "failed" instead of staying in play for ever.
TEST_F(ReleaseTest, EndlessReleasingEndsInFailure) {
  EnrolledWorker w = Enroll();
  const std::string back = "queued|0|-";
  const std::string lost = "worker lease expired";
  const struct {
    int max_attempts;
    std::vector<std::string> after_each;  // status|attempts|last_error after each release
  } cases[] = {
      {1, {back, "failed|1|" + lost}},
      {3, {back, back, back, "queued|1|" + lost, "queued|2|" + lost, "failed|3|" + lost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_attempts);
    const std::string id =
        NewShaTask("x", 1, R"(,"max_attempts":)" + std::to_string(c.max_attempts));
    std::vector<std::string> seen;
    for (size_t cycle = 0; cycle < c.after_each.size() + 2; ++cycle) {
      HttpResponse claimed = Claim(w);
      if (claimed.status == 204) break;
      ASSERT_EQ(claimed.status, 200) << claimed.body;
      ASSERT_EQ(JsonMember(claimed.body, "task_id"), id);
      HttpResponse r = Release(w, id, JsonMember(claimed.body, "lease_token").value_or(""));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"status\":\"released\"}\n");
      seen.push_back(db.scalar("SELECT concat_ws('|', status, attempts, coalesce(last_error, '-')) "
                               "FROM tasks WHERE id = $1::uuid",
                               {id})
                         .value_or(""));
    }
    EXPECT_EQ(seen, c.after_each);
    EXPECT_EQ(db.scalar("SELECT count(*) FILTER (WHERE status = 'expired' AND "
                        "error_code = 'released') || '/' || count(*) "
                        "FROM task_attempts WHERE task_id = $1::uuid",
                        {id}),
              std::to_string(c.after_each.size()) + "/" + std::to_string(c.after_each.size()));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events "
                        "WHERE task_id = $1::uuid AND event_type = 'released'",
                        {id}),
              std::to_string(c.after_each.size()));
  }
}

TEST_F(ReleaseTest, RefusalsChangeNothing) {
  EnrolledWorker w = Enroll();
  EnrolledWorker other = Enroll();
  const std::string id = NewShaTask();
  auto [first, old] = ClaimOne(w);
  ASSERT_EQ(Submit(w, id, old, R"("wrong")").status, 422);  // back to queued
  auto [task, cur] = ClaimOne(w);
  ASSERT_EQ(task, id);

  const std::string expired = ErrorBody("lease expired or invalid");
  const std::string invalid = ErrorBody("invalid lease request");
  struct Case {
    std::string what;
    const EnrolledWorker* worker;
    std::string task;
    std::string body;
    int status;
    std::string reply;
  };
  auto body = [](const std::string& token) { return R"({"lease_token":")" + token + "\"}"; };
  const Case cases[] = {
      {"earlier attempt's token", &w, id, body(old), 409, expired},
      {"another worker", &other, id, body(cur), 409, expired},
      {"unknown task", &w, "00000000-0000-4000-8000-000000000000", body(cur), 409, expired},
      {"random token", &w, id, body("00000000-0000-4000-8000-000000000000"), 409, expired},
      {"path id not a uuid", &w, "task-1", body(cur), 400, invalid},
      {"token not a uuid", &w, id, body(cur + "0"), 400, invalid},
      {"token missing", &w, id, "{}", 400, invalid},
      {"unknown member", &w, id, R"({"lease_token":")" + cur + R"(","now":true})", 400, invalid},
      {"not json", &w, id, "release", 400, invalid},
  };
  for (const Case& c : cases) {
    HttpResponse r = api->post("/v1/worker/tasks/" + c.task + "/release", c.body, c.worker->token);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
  EXPECT_EQ(api->post("/v1/worker/tasks/" + id + "/release", body(cur)).status, 401);
  EXPECT_EQ(TaskState(), "running|2|invalid result|f");

  // After the lease end, even before any reaper ran: the reaper's to take.
  db.exec("UPDATE tasks SET lease_expires_at = clock_timestamp() - interval '1 millisecond'");
  HttpResponse late = Release(w, id, cur);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, expired);
  EXPECT_EQ(TaskState(), "running|2|invalid result|f");
  EXPECT_EQ(db.scalar("SELECT string_agg(status, ',' ORDER BY attempt_no) FROM task_attempts"),
            "failed,running");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events WHERE event_type = 'released'"), "0");
}

}  // namespace
}  // namespace vorn::test
