// Result submission: verification, the accepted and rejected paths, and the
// lease checks around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "api_fixture.h"
#include "support/turn_counting_relay.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

// Fixture for submitting results. Results are passed as raw JSON text, so a digest carries its own
// quotes while null or [1,2] go in as they stand.
class ResultTest : public ApiTest {
 protected:
  // Gives the right answer for a sha256_batch task as a JSON string. The quotes are part of the
  // value: the stored result and its hash both include them.
  static std::string Digest(const std::string& input, int iterations) {
    return "\"" + computeSHA256Batch(input, iterations) + "\"";
  }
  // Posts the right result of a 1,000,000-iteration "slow" task while
  // leaving its lease a little time, more with each try, until the locked
  // lookup still sees the lease alive but verification outlasts it. True
  // once the reply was "task lease expired during verification".
  bool SubmitAsLeaseRunsOut(const EnrolledWorker& w, const Claimed& c) {
    // Computed before the loop: a million iterations take noticeable time, and inside it they
    // would eat into the lease that each try sets.
    const std::string good = Digest("slow", 1000000);
    // Too short a lease is gone before the lookup and is refused as no longer valid. That refusal
    // leaves the row running under the same token, so the next pass can revive the lease with
    // twice the time.
    for (int ms : {20, 40, 80, 160, 320, 640}) {
      // The new end is counted from the database's own current time. Dividing by 1000.0 keeps the
      // fraction, so 20 becomes 0.02 s; an integer division would give 0 for each of these values.
      db.exec(
          "UPDATE tasks SET lease_expires_at = clock_timestamp() + make_interval(secs => "
          "$1::integer / 1000.0) WHERE id = $2::uuid",
          {ms, c.task});
      HttpResponse r = Submit(w, c.task, c.lease, good);
      if (r.status == 409 && r.body == ErrorBody("task lease expired during verification")) {
        return true;
      }
      // The one other reply that permits another try. Anything else, such as a 200 because the
      // lease outlived verification, is recorded as a failure and ends the loop, since the task
      // may no longer be running.
      EXPECT_EQ(r.body, ErrorBody("task lease is no longer valid")) << ms;
      if (r.body != ErrorBody("task lease is no longer valid")) return false;
    }
    // Even the 640 ms lease had ended by the time of the lookup.
    return false;
  }
};

// Follows one accepted result through each place it leaves a mark: the reply, the task row, the
// attempt row, the worker's counter and the event. It then repeats the submission to show that the
// credit is given once.
TEST_F(ResultTest, AcceptedResultFinishesTaskAndCreditsWorker) {
  EnrolledWorker w = Enroll();
  std::string id = NewShaTask("vorn-self-test", 1);
  Claimed c = ClaimOne(w);
  const std::string digest = "61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52";
  // Pins Digest to a literal value, so that the other tests, which rely on it for right and wrong
  // answers, do not merely compare the function with itself.
  ASSERT_EQ(Digest("vorn-self-test", 1), "\"" + digest + "\"");

  // The token in upper case is the same lease, and the same attempt row.
  std::string upper = c.lease;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The spaces around the digest must not reach the stored result or its hash; both are compared
  // below with the text without them.
  HttpResponse r = Submit(w, id, upper, " \"" + digest + "\" ");
  ASSERT_EQ(r.status, 200) << r.body;
  // The hash is taken over the JSON text, quotes included, and not over the bare digest.
  const std::string hash = sha256_hex("\"" + digest + "\"");
  EXPECT_EQ(r.body, R"({"result_hash":")" + hash +
                        R"(","status":"verified"})"
                        "\n");

  // No WHERE is needed, as the test creates a single task. Booleans selected as columns of their
  // own arrive as "t"; joined to text with ||, as in the attempt query below, they read "true".
  db::Result t = db.exec(
      "SELECT status::text, result::text, result_hash, assigned_worker_id IS NULL AND "
      "lease_token IS NULL AND lease_expires_at IS NULL, completed_at IS NOT NULL, "
      "last_error IS NULL, attempts FROM tasks");
  EXPECT_EQ(t.get(0, 0), "succeeded");
  EXPECT_EQ(t.get(0, 1), "\"" + digest + "\"");
  EXPECT_EQ(t.get(0, 2), hash);
  EXPECT_EQ(t.get(0, 3), "t");
  EXPECT_EQ(t.get(0, 4), "t");
  EXPECT_EQ(t.get(0, 5), "t");
  EXPECT_EQ(t.get(0, 6), "1");
  EXPECT_EQ(db.scalar("SELECT status || ':' || result_hash || ':' || (finished_at IS NOT NULL) || "
                      "':' || coalesce(error_code, '-') FROM task_attempts"),
            "succeeded:" + hash + ":true:-");
  EXPECT_EQ(db.scalar("SELECT tasks_completed FROM workers WHERE id = $1::uuid", {w.id}), "1");
  // Compared as text, so the order of the members and the space after each colon count too.
  EXPECT_EQ(db.scalar("SELECT event_data::text FROM task_events WHERE event_type = 'succeeded'"),
            R"({"worker_id": ")" + w.id + R"(", "result_hash": ")" + hash + "\"}");

  // The same result again: the lease is gone.
  HttpResponse again = Submit(w, id, c.lease, "\"" + digest + "\"");
  // Acceptance cleared the lease from the task row, so a repeat is refused even though its token
  // and digest are right, and the counter below stays at 1.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorBody("task lease is no longer valid"));
  EXPECT_EQ(db.scalar("SELECT tasks_completed FROM workers WHERE id = $1::uuid", {w.id}), "1");
}

// Uses up all three attempts with wrong results. The first two put the task back in the queue, the
// third ends it.
TEST_F(ResultTest, RejectionsRequeueThenFailAnnouncingOnlyRequeues) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  Start({{"REDIS_ADDR", redis.addr()}});
  EnrolledWorker w = Enroll();
  std::string id = NewShaTask("r", 3);  // max_attempts 3 by default
  // Subscribed only after the task was created, so the creation's own announcement does not show
  // up among those counted below.
  RedisSubscriber sub(redis.addr());
  ASSERT_TRUE(sub.ok());

  // The status expected after each attempt: after 1 and 2 of 3 there are attempts left, after the
  // third there are none.
  for (const char* want : {"queued", "queued", "failed"}) {
    Claimed c = ClaimOne(w);
    ASSERT_EQ(c.task, id);
    // A well-formed digest of the wrong input, "R" instead of "r", so the refusal depends on the
    // value and not on its shape.
    HttpResponse r = Submit(w, id, c.lease, Digest("R", 3));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, std::string(R"({"reason":"invalid_result","status":")") + want + "\"}\n");
    EXPECT_EQ(db.scalar("SELECT status::text || ':' || last_error || ':' || "
                        "(assigned_worker_id IS NULL AND lease_token IS NULL AND "
                        "lease_expires_at IS NULL) FROM tasks"),
              std::string(want) + ":invalid result:true");
  }
  // Two announcements for three rejections: one for each return to the queue, none for the final
  // failure.
  EXPECT_EQ(sub.drain(), (std::vector<std::string>{id, id}));
  EXPECT_EQ(Claim(w).status, 204);
  EXPECT_EQ(db.scalar("SELECT string_agg(status || ':' || error_code || ':' || "
                      "(finished_at IS NOT NULL) || ':' || (result_hash IS NULL), ',' "
                      "ORDER BY attempt_no) FROM task_attempts"),
            "failed:invalid_result:true:true,failed:invalid_result:true:true,"
            "failed:invalid_result:true:true");
  EXPECT_EQ(db.scalar("SELECT string_agg(event_type || event_data::text, ',' ORDER BY id) FROM "
                      "task_events WHERE event_type = 'verification_failed'"),
            R"(verification_failed{"reason": "invalid_result"},)"
            R"(verification_failed{"reason": "invalid_result"},)"
            R"(verification_failed{"reason": "invalid_result"})");
  // The two booleans are joined without a separator, hence "truetrue" after the three attempts.
  EXPECT_EQ(db.scalar("SELECT attempts || ':' || (result IS NULL) || (completed_at IS NULL) FROM "
                      "tasks"),
            "3:truetrue");
  EXPECT_EQ(db.scalar("SELECT tasks_completed FROM workers"), "0");
}

// Covers both ends of last_error: a task whose only attempt is rejected, and one that succeeds on
// its second attempt.
TEST_F(ResultTest, SingleAttemptTaskFailsAtOnceAndLaterSuccessKeepsLastError) {
  EnrolledWorker w = Enroll();
  std::string once = NewShaTask("o", 1, R"(,"max_attempts":1)");
  Claimed c = ClaimOne(w);
  HttpResponse r = Submit(w, once, c.lease, "[1,2]");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(JsonMember(r.body, "status"), "failed");

  // The first task has failed for good, so this one is all the next claim can return.
  std::string twice = NewShaTask("t", 2, R"(,"max_attempts":2)");
  c = ClaimOne(w);
  ASSERT_EQ(Submit(w, twice, c.lease, R"("0000")").status, 422);
  c = ClaimOne(w);
  ASSERT_EQ(Submit(w, twice, c.lease, Digest("t", 2)).status, 200);
  // Success does not clear the text left by the first rejection, so a succeeded task can still
  // carry a last_error.
  EXPECT_EQ(
      db.scalar("SELECT status::text || ':' || last_error FROM tasks WHERE id = $1::uuid", {twice}),
      "succeeded:invalid result");
}

TEST_F(ResultTest, AnyJsonResultIsVerifiedNotRefused) {
  EnrolledWorker w = Enroll();
  // Six results are rejected below. With the default of 3 attempts the third would end the task;
  // with 10 each reply says "queued" and the task can be claimed again.
  std::string id = NewShaTask("n", 1, R"(,"max_attempts":10)");
  // A null result is a value to verify, not a missing one.
  for (const char* result : {"null", "1e400", "{}", "[]", "\"\"", "false"}) {
    Claimed c = ClaimOne(w);
    ASSERT_EQ(c.task, id);
    HttpResponse r = Submit(w, id, c.lease, result);
    EXPECT_EQ(r.status, 422) << result;
    EXPECT_EQ(r.body, "{\"reason\":\"invalid_result\",\"status\":\"queued\"}\n") << result;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_attempts WHERE error_code = 'invalid_result'"),
            "6");
}

// An accepted result is stored: one the database cannot hold is refused as
// bad input, and the lease stays for a storable resubmission.
TEST_F(ResultTest, AcceptedResultTheDatabaseCannotHoldIsRefusedKeepingTheLease) {
  EnrolledWorker w = Enroll({"cpu", "vector_add_f32"});
  // The right sums are 0+0=0 and 1+2=3, so the first element can be written as any number that
  // reads as 0.
  HttpResponse t = PostTask(
      R"({"kind":"vector_add_f32","required_device":"cpu","payload":{"a":[0,1],"b":[0,2]}})");
  ASSERT_EQ(t.status, 201) << t.body;
  std::string id = *JsonMember(t.body, "task_id");
  Claimed c = ClaimOne(w);
  ASSERT_EQ(c.task, id);
  // Each reads as 0 and so passes verification.
  const std::string zeros[] = {"0e-1000000", "1e-1000000", "-0e1073741823",
                               "0." + std::string(16384, '0')};
  // PostgreSQL's numeric type keeps at most 16383 digits after the point. The last entry has 16384
  // zeros there, one too many; the others have exponents far out of range. All four use the same
  // lease, which works only because a refusal leaves it in place.
  for (const std::string& zero : zeros) {
    HttpResponse r = Submit(w, id, c.lease, "[" + zero + ",3.0]");
    EXPECT_EQ(r.status, 400) << zero.substr(0, 20);
    EXPECT_EQ(r.body, ErrorBody("invalid result")) << zero.substr(0, 20);
  }
  // Still running under the same token: the refusal neither used up the attempt nor returned the
  // task to the queue.
  EXPECT_EQ(
      db.scalar("SELECT status::text || ':' || (lease_token = $1::uuid) FROM tasks", {c.lease}),
      "running:true");
  EXPECT_EQ(db.scalar("SELECT string_agg(status::text, ',') FROM task_attempts"), "running");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events WHERE event_type <> 'created' AND "
                      "event_type <> 'claimed'"),
            "0");

  // Needs exactly 16383 digits after the point, so it is the smallest power of ten that can still
  // be stored, and it reads as 0 in verification like the others.
  HttpResponse ok = Submit(w, id, c.lease, "[1e-16383,3.0]");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Sends a right result under leases that do not fit, then malformed requests, then the valid token
// after its lease has ended.
TEST_F(ResultTest, LeaseRefusals) {
  EnrolledWorker w = Enroll();
  EnrolledWorker other = Enroll();
  std::string id = NewShaTask("l", 1);
  Claimed first = ClaimOne(w);
  // The rejection ends attempt 1 and the next claim starts attempt 2, so first.lease is a token
  // that was once real, not just an unknown one.
  ASSERT_EQ(Submit(w, id, first.lease, R"("bad")").status, 422);
  Claimed cur = ClaimOne(w);
  const std::string good = Digest("l", 1);
  const std::string gone = ErrorBody("task lease is no longer valid");
  const std::string bad = ErrorBody("invalid result request");

  struct Case {
    std::string what;
    const EnrolledWorker* worker;
    std::string task;
    std::string body;
    int status;
    std::string reply;
  };
  // The result is pasted in unescaped, so it must already be JSON text.
  auto body = [](const std::string& lease, const std::string& result) {
    return R"({"lease_token":")" + lease + R"(","result":)" + result + "}";
  };
  // The 409 rows are well-formed requests that carry the right digest, so only the lease can be
  // the reason. The 400 rows fail on the form of the request, although most of them name the live
  // token.
  const Case cases[] = {
      {"earlier attempt's token", &w, id, body(first.lease, good), 409, gone},
      {"worker without the lease", &other, id, body(cur.lease, good), 409, gone},
      {"other task id", &w, "00000000-0000-4000-8000-000000000000", body(cur.lease, good), 409,
       gone},
      {"result missing", &w, id, R"({"lease_token":")" + cur.lease + "\"}", 400, bad},
      {"path id not a uuid", &w, "abc", body(cur.lease, good), 400, bad},
      {"token not a uuid", &w, id, body("lease", good), 400, bad},
      {"unknown member", &w, id, R"({"lease_token":")" + cur.lease + R"(","result":1,"x":1})", 400,
       bad},
      {"not json", &w, id, "{\"lease_token\":", 400, bad},
  };
  for (const Case& c : cases) {
    HttpResponse r = api->post("/v1/worker/tasks/" + c.task + "/result", c.body, c.worker->token);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
  // Nothing of that changed the running attempt.
  EXPECT_EQ(db.scalar("SELECT status::text || attempts FROM tasks"), "running2");

  // A lease that ran out (the reaper has not run yet) refuses even a right result.
  db.exec("UPDATE tasks SET lease_expires_at = clock_timestamp() - interval '1 millisecond'");
  HttpResponse late = Submit(w, id, cur.lease, good);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, gone);

  // After a requeue (as the reaper would do it) the old lease is no use either.
  db.exec(
      "UPDATE tasks SET status = 'queued', assigned_worker_id = NULL, lease_token = NULL, "
      "lease_expires_at = NULL");
  EXPECT_EQ(Submit(w, id, cur.lease, good).status, 409);
  EXPECT_EQ(db.scalar("SELECT tasks_completed FROM workers WHERE id = $1::uuid", {w.id}), "0");
}

// A submission waits for a transaction that holds its task row (a reaper
// sweep, say) and then judges the row as that transaction left it.
TEST_F(ResultTest, SubmissionWaitsForTheRowLock) {
  EnrolledWorker w = Enroll();
  db::Status status;
  // A second connection, because the lock must stay held in an open transaction while the
  // fixture's own connection goes on polling.
  std::unique_ptr<db::Connection> other = db::Connection::Open(db.url(), &status);
  ASSERT_TRUE(other) << status.message();
  struct Case {
    std::string meanwhile;  // run by the lock holder before it commits
    int status;
  };
  // Both submissions carry the right digest and a lease that was valid when sent; what the lock
  // holder does before its commit decides the reply. The second case leaves its task queued, so a
  // case added after it would start with two tasks to claim from.
  const Case cases[] = {
      {"SELECT 1", 200},
      {"UPDATE tasks SET status = 'queued', assigned_worker_id = NULL, lease_token = NULL, "
       "lease_expires_at = NULL WHERE id = $1::uuid",
       409},
  };
  for (const Case& c : cases) {
    std::string id = NewShaTask("w", 1);
    Claimed claimed = ClaimOne(w);
    ASSERT_EQ(claimed.task, id);
    ASSERT_TRUE(other->exec_sql("BEGIN").ok());
    // FOR UPDATE keeps the row locked until the COMMIT below.
    ASSERT_TRUE(other->exec_sql("SELECT 1 FROM tasks WHERE id = $1::uuid FOR UPDATE", {id}).ok());
    // Lets the poll below leave this session out of its count.
    std::string holder(other->exec_sql("SELECT pg_backend_pid()").get(0, 0));

    // Written by the thread and read only after join.
    HttpResponse r;
    std::thread submit([&] { r = Submit(w, id, claimed.lease, Digest("w", 1)); });
    // Waits until some other session in this database is blocked on a lock. Without this the
    // COMMIT could come before the submission reached the row, and the test would pass without any
    // waiting having happened.
    const bool waiting = PollUntil(
        [&] {
          return db.scalar(
                     "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                     "current_database() AND wait_event_type = 'Lock' AND pid <> $1::int",
                     {holder}) == "1";
        },
        10s, 25ms);
    // Not fatal, so the test goes on to the commit that lets the submission finish.
    EXPECT_TRUE(waiting) << c.meanwhile;
    // The number of parameters sent must match the placeholders in the statement, and "SELECT 1"
    // has none.
    if (c.meanwhile.find("$1") != std::string::npos) {
      EXPECT_TRUE(other->exec_sql(c.meanwhile, {id}).ok());
    } else {
      EXPECT_TRUE(other->exec_sql(c.meanwhile).ok());
    }
    ASSERT_TRUE(other->exec_sql("COMMIT").ok());
    submit.join();
    EXPECT_EQ(r.status, c.status) << c.meanwhile << r.body;
  }
}

TEST_F(ResultTest, LeaseRunningOutDuringVerificationChangesNothing) {
  EnrolledWorker w = Enroll();
  // The longest chain there is, so verification takes a noticeable time.
  NewShaTask("slow", 1000000);
  Claimed c = ClaimOne(w);
  ASSERT_TRUE(SubmitAsLeaseRunsOut(w, c)) << "verification never outlasted the lease";
  // Running, attempt 1, no result: the row is as the claim left it.
  EXPECT_EQ(db.scalar("SELECT status::text || attempts || (result IS NULL) FROM tasks"),
            "running1true");
  EXPECT_EQ(db.scalar("SELECT status FROM task_attempts"), "running");
  // One event for the creation and one for the claim.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "2");
}

// The lease is judged by the database's clock alone: a coordinator whose own
// clock is off neither refuses a result in time nor accepts one that
// outlasted its lease.
TEST_F(ResultTest, CoordinatorClockSkewDoesNotJudgeTheLease) {
  const std::string faketime = VORN_FAKETIME_LIB;
  // A missing library fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  ASSERT_TRUE(!faketime.empty() && std::filesystem::exists(faketime))
      << "libfaketime not found" << (faketime.empty() ? "" : " at " + faketime)
      << ": install it (scripts/install-deps.sh) and configure again";
  // Keeps options already set in the environment and adds one more after a colon: "a=1" becomes
  // "a=1:verify_asan_link_order=0".
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The preloaded library comes before the sanitizer runtime; that is fine.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  // With 10 s leases, a coordinator using its own clock would at +12 see a fresh lease as ended 2
  // s ago and refuse a result in time. At -3600 it would see an ended lease as good for another
  // hour and accept a late one.
  for (const char* skew : {"+12", "-3600"}) {  // seconds ahead or behind
    // The skew is set in the coordinator's environment only, so the database keeps real time. The
    // monotonic clock is left alone, so intervals measured with it do not shift.
    Start({{"LD_PRELOAD", faketime},
           {"FAKETIME", skew},
           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
           {"ASAN_OPTIONS", asan},
           {"VORN_LEASE_SECONDS", "10"}});
    EnrolledWorker w = Enroll();

    std::string id = NewShaTask("in time", 1);
    Claimed c = ClaimOne(w);
    HttpResponse r = Submit(w, id, c.lease, Digest("in time", 1));
    EXPECT_EQ(r.status, 200) << skew << " " << r.body;

    NewShaTask("slow", 1000000);
    c = ClaimOne(w);
    EXPECT_TRUE(SubmitAsLeaseRunsOut(w, c)) << skew << ": a late result was not refused";
    EXPECT_EQ(db.scalar("SELECT status::text FROM tasks WHERE id = $1::uuid", {c.task}), "running")
        << skew;
    // The slow task is still running with a lease that has ended. Left in place, it could be
    // requeued and claimed in the next round instead of that round's own task. Events and attempts
    // go first, as their rows refer to a task by id.
    db.exec("DELETE FROM task_events");
    db.exec("DELETE FROM task_attempts");
    db.exec("DELETE FROM tasks");
  }
}

// Makes each database step of a submission fail in turn, for a right and for a wrong result, and
// checks that none of the earlier steps stays behind. One lease serves all ten cases, so a partial
// change in one would also upset those after it.
TEST_F(ResultTest, FailedStepChangesNothingAndKeepsTheLease) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  Start({{"REDIS_ADDR", redis.addr()}});
  EnrolledWorker w = Enroll();
  std::string id = NewShaTask("f", 2);
  Claimed c = ClaimOne(w);
  RedisSubscriber sub(redis.addr());  // after the creation's announcement
  ASSERT_TRUE(sub.ok());
  const std::string good = Digest("f", 2);
  const std::string wrong = Digest("F", 2);  // rejected: the task would go back to "queued"
  // Undoes a FailOn fault; the trigger name has to be the one FailOn gives.
  auto drop = [](const std::string& table) { return "DROP TRIGGER injected ON " + table; };
  struct Case {
    std::string result;
    std::string fault;
    std::string repair;
    std::string error;
  };
  // Within each group the faults follow the steps of the transaction, and the error names the step
  // that broke. Passing true to FailOn moves the failure from the insert itself to the commit,
  // when every statement has already succeeded.
  const Case cases[] = {
      {good, "ALTER TABLE tasks RENAME TO tasks_gone", "ALTER TABLE tasks_gone RENAME TO tasks",
       "task lookup failed"},
      {good, FailOn("UPDATE", "task_attempts"), drop("task_attempts"), "attempt completion failed"},
      {good, FailOn("UPDATE", "tasks"), drop("tasks"), "task completion failed"},
      {good, FailOn("UPDATE", "workers"), drop("workers"), "worker statistics update failed"},
      {good, FailOn("INSERT", "task_events"), drop("task_events"), "event update failed"},
      {good, FailOn("INSERT", "task_events", true), drop("task_events"), "commit failed"},
      {wrong, FailOn("UPDATE", "task_attempts"), drop("task_attempts"), "attempt update failed"},
      {wrong, FailOn("UPDATE", "tasks"), drop("tasks"), "task update failed"},
      {wrong, FailOn("INSERT", "task_events"), drop("task_events"), "event update failed"},
      {wrong, FailOn("INSERT", "task_events", true), drop("task_events"), "commit failed"},
  };
  for (const Case& k : cases) {
    const std::string what = (k.result == good ? "accepted: " : "rejected: ") + k.error;
    db::Result fault = db.connection().exec_script(k.fault);
    ASSERT_TRUE(fault.ok()) << fault.error();
    HttpResponse r = Submit(w, id, c.lease, k.result);
    // Repaired before anything is checked, because the queries below need the tasks table under
    // its own name.
    db::Result repair = db.connection().exec_script(k.repair);
    ASSERT_TRUE(repair.ok()) << repair.error();
    EXPECT_EQ(r.status, 500) << what;
    EXPECT_EQ(r.body, ErrorBody(k.error)) << what;
    // Joins status, attempts and token, so one comparison shows that the same attempt still holds
    // the same lease and that nothing was written to the result columns.
    EXPECT_EQ(db.scalar("SELECT status::text || attempts || lease_token::text || "
                        "(result IS NULL AND result_hash IS NULL AND completed_at IS NULL AND "
                        "last_error IS NULL) FROM tasks"),
              "running1" + c.lease + "true")
        << what;
    EXPECT_EQ(db.scalar("SELECT status || (finished_at IS NULL AND result_hash IS NULL AND "
                        "error_code IS NULL) FROM task_attempts"),
              "runningtrue")
        << what;
    EXPECT_EQ(db.scalar("SELECT tasks_completed FROM workers WHERE id = $1::uuid", {w.id}), "0");
    // Still just the creation and the claim; an event inserted before a later failure is rolled
    // back with the rest.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "2") << what;
  }
  // The rejected cases would have announced a requeue. Silence shows that no announcement goes out
  // for a transaction that did not commit, even when only the commit itself failed.
  EXPECT_TRUE(sub.drain().empty());

  // The lease survived every failure.
  HttpResponse r = Submit(w, id, c.lease, good);
  EXPECT_EQ(r.status, 200) << r.body;
}

// A task's database conversation, in round trips per request, counted by a
// relay between the coordinator and PostgreSQL. The reaper's sweeps share the
// connections, so each request counts its fewest of a few.
TEST_F(ResultTest, ATaskTakesAFewDatabaseRoundTrips) {
  TurnCountingRelay relay(Harness().pg_port);
  ASSERT_TRUE(relay.ok());
  std::string url = db.url();
  // The colon and the slash make sure that the port is matched, not the same digits elsewhere in
  // the URL.
  const std::string pg = ":" + std::to_string(Harness().pg_port) + "/";
  ASSERT_NE(url.find(pg), std::string::npos) << url;
  url.replace(url.find(pg), pg.size(), ":" + std::to_string(relay.port()) + "/");
  Start({{"DATABASE_URL", url}});
  EnrolledWorker w = Enroll();
  std::map<std::string, long long> fewest;
  // Counts the turns the relay sees during one request and keeps the lowest number per kind.
  // Sweeps in the background can only add turns, so the minimum comes closest to what the request
  // itself costs.
  auto count = [&](const std::string& what, const std::function<void()>& request) {
    const long long before = relay.turns();
    request();
    const long long sent = relay.turns() - before;
    fewest[what] = fewest.count(what) ? std::min(fewest[what], sent) : sent;
  };
  // Three rounds give each kind of request three chances to run without a sweep in between.
  for (int i = 0; i < 3; ++i) {
    const std::string input = "trips" + std::to_string(i);
    count("create", [&] { NewShaTask(input); });
    Claimed c;
    count("claim", [&] { c = ClaimOne(w); });
    count("accepted result",
          [&] { EXPECT_EQ(Submit(w, c.task, c.lease, Digest(input, 1)).status, 200); });
    // Created and claimed outside the count. The digest sent below is of the input without the
    // "!", so it is wrong, and with a single attempt the task fails instead of returning to the
    // queue, which leaves nothing for the empty claim.
    NewShaTask(input + "!", 1, R"(,"max_attempts":1)");
    c = ClaimOne(w);
    count("rejected result",
          [&] { EXPECT_EQ(Submit(w, c.task, c.lease, Digest(input, 1)).status, 422); });
    count("empty claim", [&] { EXPECT_EQ(Claim(w).status, 204); });
  }
  // Comparing whole maps fails on a change in either direction, so a saved round trip has to be
  // entered here as well.
  const std::map<std::string, long long> expected{{"create", 1},
                                                  {"claim", 2},
                                                  {"accepted result", 2},
                                                  {"rejected result", 2},
                                                  {"empty claim", 2}};
  EXPECT_EQ(fewest, expected);
}

TEST_F(ResultTest, EquivalentResultsHashTheSame) {
  EnrolledWorker w = Enroll({"cpu", "vector_add_f32"});
  // The sums are 1+2=3 and 0.5+0.25=0.75.
  const std::string task =
      R"({"kind":"vector_add_f32","required_device":"cpu","payload":{"a":[1,0.5],"b":[2,0.25]}})";
  std::vector<std::string> hashes;
  // The same numbers, compact and then with spaces and a line break; only the whitespace differs.
  for (const char* result : {"[3.0,0.75]", " [ 3.0 ,\n 0.75 ] "}) {
    ASSERT_EQ(PostTask(task).status, 201);
    Claimed c = ClaimOne(w);
    HttpResponse r = Submit(w, c.task, c.lease, result);
    ASSERT_EQ(r.status, 200) << r.body;
    hashes.push_back(JsonMember(r.body, "result_hash").value_or(""));
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  // The hash covers the compact text with the numbers as written: 3.0 keeps its ".0".
  EXPECT_EQ(hashes[0], sha256_hex("[3.0,0.75]"));
  // Two tasks were completed, but their stored results have one and the same text.
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT result::text) FROM tasks"), "1");
}

}  // namespace
}  // namespace vorn::test
