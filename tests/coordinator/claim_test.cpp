// Claims and lease renewals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "api_fixture.h"
#include "vorn/json.h"
#include "vorn/rfc3339.h"

namespace vorn::test {
namespace {

// Drives the coordinator's claim and lease endpoints over HTTP and then checks the rows behind
// each answer. A test enrols workers, creates tasks and claims them through the fixture's helpers,
// and uses db to read what was written or to set up a state directly. Ages, heartbeats and lease
// ends are moved by SQL updates, so no test has to sleep until something expires. The lease token
// from a claim reply is the link to later calls: renewals and submissions must present it, and a
// requeue followed by a new claim replaces it.
class ClaimTest : public ApiTest {};

struct Lease {
  std::string task;
  std::string token;
};

// A member absent from the body becomes an empty string, so reading an error reply yields an empty
// lease instead of dereferencing an empty optional. Tests that depend on the claim check its
// status or compare the task id separately.
Lease LeaseOf(const HttpResponse& r) {
  return {JsonMember(r.body, "task_id").value_or(""),
          JsonMember(r.body, "lease_token").value_or("")};
}

TEST_F(ClaimTest, NothingToClaimIs204WithoutBodyOrContentType) {
  EnrolledWorker w = Enroll();
  HttpResponse r = Claim(w);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_header("content-type"));
}

TEST_F(ClaimTest, InactiveWorkerIsRefusedUntilItHeartbeats) {
  EnrolledWorker w = Enroll();
  NewShaTask();
  // Two minutes is already too old for a claim, so the activity limit lies at or below that.
  for (const char* age : {"2 minutes", "1 day"}) {
    db.exec("UPDATE workers SET last_heartbeat_at = now() - $1::interval", {age});
    HttpResponse r = Claim(w);
    EXPECT_EQ(r.status, 409) << age;
    EXPECT_EQ(r.body, ErrorBody("worker is not active"));
  }
  // NULL needs its own check because SQL comparisons with NULL give neither true nor false; a
  // worker without any heartbeat must be refused just like one with an old heartbeat.
  db.exec("UPDATE workers SET last_heartbeat_at = NULL");
  EXPECT_EQ(Claim(w).status, 409);
  // Status and attempt count are joined into one string: "queued" followed by 0. The three refused
  // claims therefore neither took the task nor used up an attempt.
  EXPECT_EQ(db.scalar("SELECT status::text || attempts FROM tasks"), "queued0");

  // The same worker gets the same waiting task once its heartbeat is accepted; no new enrolment is
  // needed.
  ASSERT_EQ(api->post("/v1/workers/heartbeat", "", w.token).status, 200);
  EXPECT_EQ(Claim(w).status, 200);
}

TEST_F(ClaimTest, ClaimReplyAndRowsWritten) {
  // Local time of the coordinator decides the offset in lease_expires_at.
  Start({{"TZ", "Asia/Kolkata"}, {"VORN_LEASE_SECONDS", "45"}});
  EnrolledWorker w = Enroll();
  HttpResponse created =
      PostTask(R"({"kind":"sha256_batch","required_device":"either",)"
               R"("payload":{"iterations":7,"input":"a<b & \u2028","extra":[1.50, {"k":null}]}})");
  // This has to stop the test on failure, since the two lines after it dereference optionals taken
  // from this body.
  ASSERT_EQ(created.status, 201);
  std::string id = *JsonMember(created.body, "task_id");
  std::string hash = *JsonMember(created.body, "payload_hash");

  HttpResponse r = Claim(w);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  Lease lease = LeaseOf(r);
  // The expiry is read as whole microseconds. The second column demands exactly 45 seconds between
  // updated_at and lease_expires_at, which holds only if the claim derives both from a single
  // reading of the clock. The checks further down address these six columns by position.
  db::Result row = db.exec(
      "SELECT (extract(epoch FROM lease_expires_at) * 1000000)::bigint, "
      "lease_expires_at - updated_at = interval '45 seconds', status::text, attempts, "
      "assigned_worker_id::text, lease_token::text FROM tasks");
  ASSERT_EQ(row.rows(), 1);
  // Used only as the text of a failure message; the real comparison is done by the database.
  std::string expires = rfc3339_micros(*row.get_int(0, 0));  // in this process's zone
  // The payload is the database's rendering (its key order), compacted and escaped.
  const std::string want =
      R"({"task_id":")" + id +
      R"(","kind":"sha256_batch","payload":{"extra":[1.50,{"k":null}],"input":"a\u003cb \u0026 \u2028","iterations":7},"payload_hash":")" +
      hash + R"(","lease_token":")" + lease.token + R"(","lease_expires_at":")";
  // Fatal on mismatch, because the next two lines cut the body at want.size() and make sense only
  // behind a matching prefix.
  ASSERT_EQ(r.body.substr(0, want.size()), want);
  // The timestamp is the one part that cannot be predicted, so it is cut out up to its closing
  // quote. Everything after it, including the final newline, is then compared exactly.
  std::string shown = r.body.substr(want.size(), r.body.find('"', want.size()) - want.size());
  EXPECT_EQ(r.body.substr(want.size() + shown.size()),
            R"(","required_device":"either","lease_seconds":45,"attempt":1})"
            "\n");
  EXPECT_NE(shown.find("+05:30"), std::string::npos) << shown;
  // Same instant as stored, whatever the zone it is written in.
  EXPECT_EQ(shown.substr(shown.size() - 6), "+05:30");
  // Casting the shown text to timestamptz compares instants, so the +05:30 offset does not matter
  // but a lost microsecond would.
  EXPECT_EQ(db.scalar("SELECT $1::timestamptz = lease_expires_at FROM tasks", {shown}), "t")
      << shown << " vs " << expires;

  EXPECT_EQ(row.get(0, 1), "t");
  EXPECT_EQ(row.get(0, 2), "running");
  EXPECT_EQ(row.get(0, 3), "1");
  EXPECT_EQ(row.get(0, 4), w.id);
  EXPECT_EQ(row.get(0, 5), lease.token);
  // Tokens are handed out in lower case. RenewalExtendsFromNow shows that upper case is accepted
  // on the way back.
  std::string lower = lease.token;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(lease.token, lower);

  // A claim also opens one attempt row, which carries the same worker and token as the task and
  // has no finish time yet.
  db::Result att = db.exec(
      "SELECT worker_id::text, attempt_no, lease_token::text, status, finished_at IS NULL "
      "FROM task_attempts");
  ASSERT_EQ(att.rows(), 1);
  EXPECT_EQ(att.get(0, 0), w.id);
  EXPECT_EQ(att.get(0, 1), "1");
  EXPECT_EQ(att.get(0, 2), lease.token);
  EXPECT_EQ(att.get(0, 3), "running");
  EXPECT_EQ(att.get(0, 4), "t");
  EXPECT_EQ(db.scalar("SELECT event_data::text FROM task_events WHERE event_type = 'claimed'"),
            R"({"attempt": 1, "worker_id": ")" + w.id + "\"}");

  // A running task is not claimed again.
  EXPECT_EQ(Claim(Enroll()).status, 204);
}

TEST_F(ClaimTest, CapabilityDeviceAndTargetMatching) {
  // Devices and task kinds share one capability list, and its order is irrelevant: cpu-vec names
  // its kind first. The cpu-gpu worker has both devices but no kind, so it appears among the
  // refused in each case below.
  std::map<std::string, EnrolledWorker> w = {
      {"cpu-sha", Enroll({"cpu", "sha256_batch"})},
      {"gpu-sha", Enroll({"gpu", "sha256_batch"})},
      {"gpu-vec", Enroll({"gpu", "vector_add_f32"})},
      {"cpu-vec", Enroll({"vector_add_f32", "cpu"})},
      {"cpu-gpu", Enroll({"cpu", "gpu"})},
  };
  // Neither fragment names a device, so the cases that use them bare show the defaults:
  // sha256_batch goes to a cpu worker and vector_add_f32 to a gpu worker.
  const std::string sha = R"("kind":"sha256_batch","payload":{"input":"m","iterations":1})";
  const std::string vec = R"("kind":"vector_add_f32","payload":{"a":[1],"b":[2]})";
  struct Case {
    std::string task;                  // members of the creation request
    // A worker that could also take the task is left out of both fields. With "either", for
    // example, cpu-sha would qualify as well as gpu-sha, and listing it here would be wrong.
    std::vector<std::string> refused;  // never get it
    std::string taker;                 // claims it
  };
  // The last two cases add a target. A target narrows the choice, so cpu-sha is refused although
  // it could run the task. It does not replace the capability check: the task aimed at cpu-vec,
  // which lacks sha256_batch, goes to nobody, hence the empty taker.
  const Case cases[] = {
      {sha, {"gpu-sha", "gpu-vec", "cpu-vec", "cpu-gpu"}, "cpu-sha"},
      {sha + R"(,"required_device":"either")", {"gpu-vec", "cpu-vec", "cpu-gpu"}, "gpu-sha"},
      {vec, {"cpu-sha", "gpu-sha", "cpu-vec", "cpu-gpu"}, "gpu-vec"},
      {vec + R"(,"required_device":"cpu")",
       {"cpu-sha", "gpu-sha", "gpu-vec", "cpu-gpu"},
       "cpu-vec"},
      {vec + R"(,"required_device":"either")", {"cpu-sha", "gpu-sha", "cpu-gpu"}, "cpu-vec"},
      {sha + R"(,"target_worker_id":")" + w["gpu-sha"].id + R"(","required_device":"either")",
       {"cpu-sha", "gpu-vec", "cpu-vec", "cpu-gpu"},
       "gpu-sha"},
      {sha + R"(,"target_worker_id":")" + w["cpu-vec"].id + "\"",
       {"cpu-sha", "gpu-sha", "gpu-vec", "cpu-vec", "cpu-gpu"},
       ""},
  };
  for (const Case& c : cases) {
    // Leaves the new task as the only queued one, so a 200 can only refer to it. Tasks claimed in
    // earlier cases stay running, and their workers can still claim more.
    db.exec("UPDATE tasks SET status = 'failed' WHERE status = 'queued'");  // earlier leftovers
    HttpResponse created = PostTask("{" + c.task + "}");
    ASSERT_EQ(created.status, 201) << c.task << created.body;
    std::string id = *JsonMember(created.body, "task_id");
    // The refused workers must ask before the taker does; afterwards the queue would be empty and
    // their 204 would prove nothing.
    for (const std::string& name : c.refused) {
      EXPECT_EQ(Claim(w[name]).status, 204) << name << " got " << c.task;
    }
    if (!c.taker.empty()) {
      HttpResponse r = Claim(w[c.taker]);
      EXPECT_EQ(r.status, 200) << c.taker << " for " << c.task;
      EXPECT_EQ(JsonMember(r.body, "task_id"), id) << c.task;
    }
  }
}

TEST_F(ClaimTest, PriorityThenAge) {
  EnrolledWorker w = Enroll();
  std::string oldLow = NewShaTask("a", 1, R"(,"priority":0)");
  std::string oldMid = NewShaTask("b", 1, R"(,"priority":5)");
  std::string newMid = NewShaTask("c", 1, R"(,"priority":5)");
  std::string newHigh = NewShaTask("d", 1, R"(,"priority":100)");
  std::string newest = NewShaTask("e", 1, R"(,"priority":-100)");
  // Spread the creation times so that age is unambiguous.
  int i = 0;
  // The counter gives ages of 10, 9, 8, 7 and 6 minutes in list order, so oldLow is the oldest and
  // newest the youngest.
  for (const std::string& id : {oldLow, oldMid, newMid, newHigh, newest}) {
    db.exec(
        "UPDATE tasks SET created_at = now() - make_interval(mins => 10 - $2::integer) "
        "WHERE id = $1::uuid",
        {id, i++});
  }
  // Age only breaks ties. The two tasks of priority 5 come out at 9 and then 8 minutes old, while
  // oldLow waits behind them despite its 10 minutes, and -100 sorts below the 0 of oldLow.
  for (const std::string& want : {newHigh, oldMid, newMid, oldLow, newest}) {
    HttpResponse r = Claim(w);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(JsonMember(r.body, "task_id"), want);
  }
  EXPECT_EQ(Claim(w).status, 204);
}

// Queued tasks are read kind by kind, device by device and target by target;
// the order across all of them stays priority, then age.
TEST_F(ClaimTest, PriorityThenAgeAcrossKindsDevicesAndTargets) {
  // This worker has both devices and both kinds, so only a target can keep a task from it and the
  // claim order depends on priority and age alone.
  EnrolledWorker w = Enroll({"cpu", "gpu", "sha256_batch", "vector_add_f32"});
  EnrolledWorker other = Enroll();
  const std::string sha = R"("kind":"sha256_batch","payload":{"input":"m","iterations":1})";
  const std::string vec = R"("kind":"vector_add_f32","payload":{"a":[1],"b":[2]})";
  // Creates a task and then backdates it by minutesOld. The status check is an EXPECT because a
  // fatal gtest assertion cannot be used in a function that returns a value.
  auto post = [&](const std::string& members, int priority, int minutesOld) {
    HttpResponse r = PostTask("{" + members + R"(,"priority":)" + std::to_string(priority) + "}");
    EXPECT_EQ(r.status, 201) << members << r.body;
    std::string id = JsonMember(r.body, "task_id").value_or("");
    db.exec(
        "UPDATE tasks SET created_at = now() - make_interval(mins => $2::integer) "
        "WHERE id = $1::uuid",
        {id, std::to_string(minutesOld)});
    return id;
  };
  const std::string mine = R"(,"target_worker_id":")" + w.id + R"(")";
  const std::string theirs = R"(,"target_worker_id":")" + other.id + R"(")";
  // With priority 100 this would come first if targets were ignored. It is still queued at the
  // end, where the worker nevertheless gets 204.
  post(sha + theirs, 100, 30);  // never this worker's
  const std::string shaCpuLow = post(sha + R"(,"required_device":"cpu")", -1, 40);
  const std::string vecCpu = post(vec + R"(,"required_device":"cpu")", 0, 1);
  const std::string shaCpuOld = post(sha + R"(,"required_device":"cpu")", 5, 20);
  const std::string vecGpu = post(vec, 5, 10);
  const std::string targeted = post(sha + mine + R"(,"required_device":"cpu")", 5, 25);
  const std::string shaEither = post(sha + R"(,"required_device":"either")", 9, 0);
  // Priority 9 wins although it is the newest. The three tasks of priority 5 follow by age, 25, 20
  // and 10 minutes, across different kinds, devices and targets. Then come 0 and -1, the last
  // being the oldest of the worker's tasks at 40 minutes.
  for (const std::string& want : {shaEither, targeted, shaCpuOld, vecGpu, vecCpu, shaCpuLow}) {
    HttpResponse r = Claim(w);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(JsonMember(r.body, "task_id"), want);
  }
  EXPECT_EQ(Claim(w).status, 204);
}

TEST_F(ClaimTest, ConcurrentClaimsNeverShareATask) {
  constexpr int kTasks = 60;
  constexpr int kWorkers = 12;
  for (int i = 0; i < kTasks; ++i) NewShaTask("t" + std::to_string(i));
  std::vector<EnrolledWorker> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(Enroll());

  // Sized before the threads start, and each thread appends only to its own element, so the
  // results need no lock.
  std::vector<std::vector<std::string>> got(kWorkers);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (;;) {
        HttpResponse r = Claim(workers[i]);
        // Each thread claims until there is nothing left for it, so together the twelve drain the
        // queue however the tasks happen to be divided.
        if (r.status == 204) return;
        if (r.status != 200) {
          ++errors;
          return;
        }
        got[i].push_back(JsonMember(r.body, "task_id").value_or(""));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // The multiset keeps duplicates and the set drops them. If one task were handed out twice and
  // another lost, the first size would still be 60 but the second only 59.
  std::multiset<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks WHERE status = 'running' AND attempts = 1"),
            std::to_string(kTasks));
  // These pairs must still agree after claims that ran side by side, not only after claims made
  // one at a time.
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));
  EXPECT_EQ(KeptQueue(db), StoredQueue(db));
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT task_id) FROM task_attempts"), std::to_string(kTasks));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events WHERE event_type = 'claimed'"),
            std::to_string(kTasks));
}

TEST_F(ClaimTest, LockedTaskIsSkippedNotWaitedFor) {
  EnrolledWorker w = Enroll();
  std::string best = NewShaTask("best", 1, R"(,"priority":10)");
  std::string next = NewShaTask("next", 1);
  db::Status status;
  // The row lock has to belong to a second session, whose open transaction holds it until the
  // ROLLBACK below.
  std::unique_ptr<db::Connection> other = db::Connection::Open(db.url(), &status);
  ASSERT_TRUE(other) << status.message();
  ASSERT_TRUE(other->exec_sql("BEGIN").ok());
  ASSERT_TRUE(other->exec_sql("SELECT 1 FROM tasks WHERE id = $1::uuid FOR UPDATE", {best}).ok());

  // Waiting for the lock would hang these claims; skipping answers at once.
  HttpResponse r = Claim(w);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonMember(r.body, "task_id"), next);
  // One task is running and the other is locked, so the answer is 204 although a queued task
  // exists. An empty answer means nothing can be claimed right now, not that the queue is empty.
  EXPECT_EQ(Claim(w).status, 204);

  // The rollback releases the lock without having changed the row, so the skipped task can be
  // claimed at once.
  ASSERT_TRUE(other->exec_sql("ROLLBACK").ok());
  r = Claim(w);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonMember(r.body, "task_id"), best);
}

TEST_F(ClaimTest, AttemptNumbersAcrossARequeue) {
  EnrolledWorker w = Enroll();
  std::string id = NewShaTask();
  HttpResponse first = Claim(w);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(JsonMember(first.body, "attempt"), "1");
  Lease l1 = LeaseOf(first);
  // A wrong result is refused with 422, which also closes attempt 1 as failed and puts the task
  // back in the queue. That is what makes the second claim possible.
  ASSERT_EQ(Submit(w, id, l1.token, R"("wrong")").status, 422);

  HttpResponse second = Claim(w);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(JsonMember(second.body, "attempt"), "2");
  Lease l2 = LeaseOf(second);
  EXPECT_NE(l1.token, l2.token);
  // The first attempt keeps its own row, with its old token and final status; a new claim adds a
  // row instead of overwriting it.
  EXPECT_EQ(db.scalar("SELECT string_agg(attempt_no || ':' || status || ':' || lease_token, ',' "
                      "ORDER BY attempt_no) FROM task_attempts"),
            "1:failed:" + l1.token + ",2:running:" + l2.token);
  EXPECT_EQ(db.scalar("SELECT string_agg(event_data->>'attempt', ',' ORDER BY id) "
                      "FROM task_events WHERE event_type = 'claimed'"),
            "1,2");
}

TEST_F(ClaimTest, FailedStepLeavesTheTaskQueued) {
  EnrolledWorker w = Enroll();
  std::string id = NewShaTask();
  // Each case breaks one step of the claim with the fault script, undoes it with the repair
  // script, and names the message expected for that step.
  struct Case {
    std::string fault;
    std::string repair;
    std::string error;
  };
  // The faults follow the claim's steps: choosing a task, updating it, recording the attempt,
  // recording the event, committing. The last two both concern task_events, but with the extra
  // true the error appears only at the commit.
  const Case cases[] = {
      {"ALTER TABLE worker_capabilities RENAME TO caps_gone",
       "ALTER TABLE caps_gone RENAME TO worker_capabilities", "task selection failed"},
      {FailOn("UPDATE", "tasks"), "DROP TRIGGER injected ON tasks", "task assignment failed"},
      {FailOn("INSERT", "task_attempts"), "DROP TRIGGER injected ON task_attempts",
       "attempt recording failed"},
      {FailOn("INSERT", "task_events"), "DROP TRIGGER injected ON task_events",
       "event recording failed"},
      {FailOn("INSERT", "task_events", true), "DROP TRIGGER injected ON task_events",
       "claim commit failed"},
  };
  for (const Case& c : cases) {
    db::Result fault = db.connection().exec_script(c.fault);
    ASSERT_TRUE(fault.ok()) << fault.error();
    HttpResponse r = Claim(w);
    // Repaired before the reply is judged, so a failed expectation does not leave the schema
    // broken for the next case.
    db::Result repair = db.connection().exec_script(c.repair);
    ASSERT_TRUE(repair.ok()) << repair.error();
    EXPECT_EQ(r.status, 500) << c.error;
    EXPECT_EQ(r.body, ErrorBody(c.error));
    // Joined to text, the boolean reads "true" instead of the "t" of a plain boolean column. The
    // string says queued, 0 attempts, and no worker, token or lease end, meaning the whole claim
    // was rolled back.
    EXPECT_EQ(db.scalar("SELECT status::text || attempts || (assigned_worker_id IS NULL AND "
                        "lease_token IS NULL AND lease_expires_at IS NULL) FROM tasks"),
              "queued0true")
        << c.error;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM task_attempts"), "0") << c.error;
    // The one remaining event was there before the claim; none was added by it.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "1") << c.error;
  }
  // After five failed claims the task is still handed out as attempt 1, so failures inside the
  // coordinator do not use up attempts.
  HttpResponse r = Claim(w);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonMember(r.body, "task_id"), id);
  EXPECT_EQ(JsonMember(r.body, "attempt"), "1");
}

TEST_F(ClaimTest, TaskWithAttemptsUsedUpIsNotClaimed) {
  EnrolledWorker w = Enroll();
  NewShaTask("x", 1, R"(,"max_attempts":2)");
  // With attempts equal to max_attempts the task is passed over even though its status is queued,
  // and the worker sees the same 204 as for an empty queue.
  db.exec("UPDATE tasks SET attempts = 2");  // queued with nothing left
  EXPECT_EQ(Claim(w).status, 204);
}

TEST_F(ClaimTest, RenewalExtendsFromNow) {
  EnrolledWorker w = Enroll();
  std::string id = NewShaTask();
  Lease l = LeaseOf(Claim(w));
  // Pretend the lease is nearly over: a renewal measures from now.
  db.exec("UPDATE tasks SET lease_expires_at = clock_timestamp() + interval '2 seconds'");
  // The token is sent in upper case and must still match, so it is compared as a UUID value and
  // not as text.
  std::string upper = l.token;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  HttpResponse r = Renew(w, id, upper);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string expires = JsonMember(r.body, "lease_expires_at").value_or("");
  EXPECT_EQ(r.body, R"({"lease_expires_at":")" + expires +
                        R"(","status":"renewed"})"
                        "\n");
  EXPECT_EQ(db.scalar("SELECT $1::timestamptz = lease_expires_at FROM tasks", {expires}), "t");
  // The lease had 2 seconds left, so an end more than 50 seconds away can only come from the
  // renewal.
  EXPECT_EQ(db.scalar("SELECT lease_expires_at > clock_timestamp() + interval '50 seconds' "
                      "FROM tasks"),
            "t");
  // Renewals leave no trace in task_events; only creating and claiming the task have done so here.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events WHERE event_type <> 'created' AND "
                      "event_type <> 'claimed'"),
            "0");
}

TEST_F(ClaimTest, RenewalRefusals) {
  EnrolledWorker w = Enroll();
  EnrolledWorker other = Enroll();
  std::string id = NewShaTask();
  Lease old = LeaseOf(Claim(w));
  ASSERT_EQ(Submit(w, id, old.token, R"("wrong")").status, 422);  // back to queued
  Lease cur = LeaseOf(Claim(w));
  // Both tokens now belong to the same task, which makes the old one a true token of an earlier
  // attempt and not one of some other task.
  ASSERT_EQ(cur.task, id);

  // A well-formed request that matches no current lease gets 409, a malformed one 400. The 409
  // text is the same for a stale token, a foreign worker and an unknown task, so it does not tell
  // the caller which one applied.
  const std::string expired = ErrorBody("lease expired or invalid");
  const std::string invalid = ErrorBody("invalid lease request");
  struct Case {
    std::string what;
    const EnrolledWorker* worker;
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  auto path = [](const std::string& task) { return "/v1/worker/tasks/" + task + "/lease"; };
  auto body = [](const std::string& token) { return R"({"lease_token":")" + token + "\"}"; };
  // The all-zero style ids are valid UUIDs and so get as far as the lease lookup. A token with one
  // digit too many fails the format check first, and an unknown member is refused even beside a
  // correct token.
  const Case cases[] = {
      {"earlier attempt's token", &w, path(id), body(old.token), 409, expired},
      {"another worker", &other, path(id), body(cur.token), 409, expired},
      {"unknown task", &w, path("00000000-0000-4000-8000-000000000000"), body(cur.token), 409,
       expired},
      {"random token", &w, path(id), body("00000000-0000-4000-8000-000000000000"), 409, expired},
      {"path id not a uuid", &w, path("task-1"), body(cur.token), 400, invalid},
      {"token not a uuid", &w, path(id), body(cur.token + "0"), 400, invalid},
      {"token missing", &w, path(id), "{}", 400, invalid},
      {"unknown member", &w, path(id), R"({"lease_token":")" + cur.token + R"(","extend":true})",
       400, invalid},
      {"not json", &w, path(id), "lease", 400, invalid},
  };
  for (const Case& c : cases) {
    HttpResponse r = api->post(c.path, c.body, c.worker->token);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }

  // After the lease end, even before any reaper ran.
  db.exec("UPDATE tasks SET lease_expires_at = clock_timestamp() - interval '1 millisecond'");
  // The task is still running and the token is the current one; the passed lease end alone is
  // enough to refuse.
  HttpResponse late = Renew(w, id, cur.token);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, expired);
  // The refused renewal must not have moved the end forward.
  EXPECT_EQ(db.scalar("SELECT lease_expires_at < clock_timestamp() FROM tasks"), "t");

  // Once the task is finished there is no lease to renew.
  db.exec("UPDATE tasks SET lease_expires_at = clock_timestamp() + interval '1 minute'");
  // This success shows that token and worker are still accepted, so the 409 after the status
  // change can only be due to the status.
  ASSERT_EQ(Renew(w, id, cur.token).status, 200);
  db.exec("UPDATE tasks SET status = 'succeeded'");
  EXPECT_EQ(Renew(w, id, cur.token).status, 409);
}

}  // namespace
}  // namespace vorn::test
