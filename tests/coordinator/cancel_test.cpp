// "POST /v1/tasks/{id}/cancel" through a running coordinator: the answer for
// each task status, the lease taken from the worker that held it, and the
// race with a result submission in both orders.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

// Cancels tasks over HTTP and checks both the reply and the rows left in tasks, task_attempts and
// task_events. ClaimNew brings a task to "running" and hands back its lease, and Submit with a
// Digest finishes it, so a test can reach the status it needs before it calls CancelTask.
// TaskState, AttemptState and Events then read the database directly as short strings that are
// compared as text. The tests run from single answers through a lost lease and failing writes to a
// race on the task's row.
class Cancel : public ApiTest {
 protected:
  HttpResponse CancelTask(const std::string& id, const std::string& token = kApi) {
    return api->post("/v1/tasks/" + id + "/cancel", "", token);
  }
  HttpResponse GetTask(const std::string& id) { return api->get("/v1/tasks/" + id, kApi); }

  // The task's status and whether its lease columns are all empty.
  std::string TaskState(const std::string& id) {
    // The last field is one boolean over the three lease columns: "running|1|f" is a task on its
    // first attempt with a lease, and "t" means all three are NULL. An id without a row gives "-".
    return db
        .scalar(
            "SELECT concat_ws('|', status, attempts, assigned_worker_id IS NULL AND "
            "lease_token IS NULL AND lease_expires_at IS NULL) FROM tasks WHERE id = $1::uuid",
            {id})
        .value_or("-");
  }
  // Looks up by lease as well as task, because a task can have several attempts. The coalesce
  // keeps the fields in place: concat_ws drops NULLs, so without it "succeeded|-|t" would read
  // "succeeded|t".
  std::string AttemptState(const std::string& id, const std::string& lease) {
    return db
        .scalar(
            "SELECT concat_ws('|', status, coalesce(error_code, '-'), finished_at IS NOT NULL) "
            "FROM task_attempts WHERE task_id = $1::uuid AND lease_token = $2::uuid",
            {id, lease})
        .value_or("-");
  }
  // Joins type and data in the order written, such as cancelled{"previous_status": "queued"};
  // expected strings need the space after the colon. Comparing task_id as text lets an id like
  // "abc" find nothing instead of failing a cast to uuid.
  std::string Events(const std::string& id) {
    return db
        .scalar(
            "SELECT string_agg(event_type || event_data::text, ',' ORDER BY id) "
            "FROM task_events WHERE task_id::text = $1",
            {id})
        .value_or("");
  }

  // Hides the fixture's struct of the same name inside this class; ClaimOne still returns the
  // fixture's own.
  struct Claimed {
    std::string id;
    std::string lease;
  };
  // A new one-iteration task over `input`, claimed by `w`.
  Claimed ClaimNew(const EnrolledWorker& w, const std::string& input,
                   const std::string& extra = {}) {
    const std::string id = NewShaTask(input, 1, extra);
    HttpResponse claim = Claim(w);
    EXPECT_EQ(claim.status, 200) << claim.body;
    // A claim names no task, so this holds only while nothing else claimable is queued. Tests
    // therefore claim first and create tasks that are to stay queued afterwards.
    EXPECT_EQ(JsonMember(claim.body, "task_id"), id);
    return {id, JsonMember(claim.body, "lease_token").value_or("")};
  }
  // The quotes are part of the value because Submit splices it into the body as raw JSON. The one
  // iteration matches what ClaimNew asks for; a digest of another input makes a wrong result.
  static std::string Digest(const std::string& input) {
    return "\"" + computeSHA256Batch(input, 1) + "\"";
  }
};

TEST_F(Cancel, AnswersByTheTaskStatus) {
  EnrolledWorker w = Enroll();
  const std::string running = ClaimNew(w, "running").id;
  Claimed done = ClaimNew(w, "succeeded");
  ASSERT_EQ(Submit(w, done.id, done.lease, Digest("succeeded")).status, 200);
  // With a single attempt allowed, the wrong digest uses it up and leaves the task failed instead
  // of open for another try.
  Claimed bad = ClaimNew(w, "failed", ",\"max_attempts\":1");
  ASSERT_EQ(Submit(w, bad.id, bad.lease, Digest("other")).status, 422);
  const std::string queued = NewShaTask("queued");
  const std::string cancelled = NewShaTask("cancelled");
  ASSERT_EQ(CancelTask(cancelled).status, 200);
  // Kept so that cancelling this task again can be compared with it byte for byte.
  const std::string cancelledBody = GetTask(cancelled).body;

  struct Case {
    const char* name;
    std::string id;
    int status;
    std::string body;    // for 200: the task's status after, as getTask reads it
    std::string events;  // the task's "cancelled" event, or none
  };
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const Case cases[] = {
      {"queued", queued, 200, "", R"(cancelled{"previous_status": "queued"})"},
      {"running", running, 200, "", R"(cancelled{"previous_status": "running"})"},
      // Cancelled once more: the same answer, nothing new written.
      {"cancelled", cancelled, 200, cancelledBody, R"(cancelled{"previous_status": "queued"})"},
      {"succeeded", done.id, 409, ErrorBody("task already finished"), ""},
      {"failed", bad.id, 409, ErrorBody("task already finished"), ""},
      {"unknown", unknown, 404, ErrorBody("task not found"), ""},
      {"not a uuid", "abc", 400, ErrorBody("invalid task ID"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the call, to show that a refusal changed nothing. For the unknown and the
    // malformed id this is an error body, which has to stay the same as well.
    const std::string before = c.status == 200 ? "" : GetTask(c.id).body;
    HttpResponse r = CancelTask(c.id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (c.status == 200) {
      EXPECT_EQ(JsonMember(r.body, "status"), "cancelled");
      EXPECT_EQ(JsonMember(r.body, "task_id"), c.id);
      EXPECT_EQ(r.body, GetTask(c.id).body);
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
      // The first ten characters are "cancelled|". The attempts field after them is skipped
      // because it depends on whether the task had been claimed; the last character says the lease
      // columns are empty.
      EXPECT_EQ(TaskState(c.id).substr(0, 10), "cancelled|");
      EXPECT_EQ(TaskState(c.id).back(), 't');
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(GetTask(c.id).body, before);  // a finished task stays as it was
    }
    const std::string events = Events(c.id);
    const size_t at = events.find("cancelled{");
    // Compares from the first "cancelled" event to the end of the list, so a second one written by
    // a repeated cancel would make the text too long.
    EXPECT_EQ(at == std::string::npos ? "" : events.substr(at), c.events) << events;
  }

  // Only the operator cancels.
  HttpResponse anonymous = CancelTask(queued, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, ErrorBody("unauthorized"));
  EXPECT_EQ(CancelTask(queued, w.token).status, 401);

  // The queued task was claimable; cancelled, nothing is left to claim.
  EXPECT_EQ(Claim(w).status, 204);
  // The snapshot's counts keep their four members; the list shows the status.
  HttpResponse snap = api->get("/v1/dashboard", kApi);
  ASSERT_EQ(snap.status, 200) << snap.body;
  // Three tasks are cancelled by now and appear in none of the four counts.
  EXPECT_EQ(JsonMember(snap.body, "totals"),
            R"({"queued":0,"running":0,"succeeded":1,"failed":1})");
  EXPECT_NE(snap.body.find(R"("status":"cancelled")"), std::string::npos);
}

TEST_F(Cancel, TheWorkerLosesItsLeaseAndTheTaskStaysCancelled) {
  EnrolledWorker w = Enroll();
  Claimed t = ClaimNew(w, "leased");
  HttpResponse first = CancelTask(t.id);
  ASSERT_EQ(first.status, 200) << first.body;

  HttpResponse renew = Renew(w, t.id, t.lease);
  EXPECT_EQ(renew.status, 409);
  EXPECT_EQ(renew.body, ErrorBody("lease expired or invalid"));
  // The digest is the right one, so the lost lease is the only ground for refusing it.
  HttpResponse submit = Submit(w, t.id, t.lease, Digest("leased"));
  EXPECT_EQ(submit.status, 409);
  EXPECT_EQ(submit.body, ErrorBody("task lease is no longer valid"));

  EXPECT_EQ(TaskState(t.id), "cancelled|1|t");
  // The attempt is closed along with the task: its status becomes "expired", and the error code
  // "cancelled" records why.
  EXPECT_EQ(AttemptState(t.id, t.lease), "expired|cancelled|t");
  EXPECT_EQ(db.scalar("SELECT tasks_completed FROM workers WHERE id = $1::uuid", {w.id}), "0");
  EXPECT_EQ(db.scalar("SELECT result IS NULL FROM tasks WHERE id = $1::uuid", {t.id}), "t");

  // Again: the same body (updated_at included), and still one event.
  HttpResponse again = CancelTask(t.id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  // The whole list is compared, so this also shows that the refused renewal and submission wrote
  // no event.
  EXPECT_EQ(Events(t.id), R"(created{"source": "api"},claimed{"attempt": 1, "worker_id": ")" +
                              w.id + R"("},cancelled{"previous_status": "running"})");
  HttpResponse history = api->get("/v1/tasks/" + t.id + "/events", kApi);
  // rfind with position 0 tests how the body starts. This route lists the newest event first, the
  // reverse of Events.
  EXPECT_EQ(history.body.rfind(R"([{"event_type":"cancelled",)", 0), 0u) << history.body;
}

// Makes each write of a cancellation fail in turn, then the commit itself, and expects the whole
// transaction to be undone. One running task serves all four cases because each has to leave it as
// it was.
TEST_F(Cancel, AFailedStepChangesNothing) {
  EnrolledWorker w = Enroll();
  Claimed t = ClaimNew(w, "kept");
  struct Case {
    std::string op, table;
    bool at_commit;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE", "task_attempts", false, "task cancellation failed"},
      {"UPDATE", "tasks", false, "task cancellation failed"},
      {"INSERT", "task_events", false, "event recording failed"},
      {"INSERT", "task_events", true, "cancel commit failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" on ") + c.table);
    ASSERT_TRUE(db.connection().exec_script(FailOn(c.op, c.table, c.at_commit)).ok());
    HttpResponse r = CancelTask(t.id);
    // Dropped before the checks, since the renewal below writes too and the last two cases create
    // a trigger of the same name on the same table.
    ASSERT_TRUE(db.connection().exec_script("DROP TRIGGER injected ON " + c.table).ok());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrorBody(c.message));
    EXPECT_EQ(TaskState(t.id), "running|1|f");
    EXPECT_EQ(AttemptState(t.id, t.lease), "running|-|f");
    EXPECT_EQ(Events(t.id).find("cancelled"), std::string::npos);
    // The worker's lease still works after the failed cancel, and the task stays "running" for the
    // next case.
    EXPECT_EQ(Renew(w, t.id, t.lease).status, 200);
  }
}

// Sessions of database `name` that wait for a lock, counted from `watcher`.
int LockWaiters(db::Connection& watcher, const std::string& name) {
  // Filtering by database keeps out sessions of other tests on the same server. A failed query
  // gives -1, which satisfies neither the poll nor the final check for 2.
  db::Result r = watcher.exec_sql(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'",
      {name});
  return r.ok() ? static_cast<int>(r.get_int(0, 0).value_or(-1)) : -1;
}

// Whichever of a result submission and a cancellation takes the task's row
// first decides; the other sees what it left. The test holds the row while
// both line up behind it, in a chosen order.
TEST_F(Cancel, RaceWithAResultEndsConsistentInBothOrders) {
  db::Status status;
  // A connection of its own, because `db` is inside a transaction during the wait, and there
  // PostgreSQL keeps showing the first snapshot of pg_stat_activity.
  std::unique_ptr<db::Connection> watcher = db::Connection::Open(db.url(), &status);
  ASSERT_TRUE(watcher) << status.message();
  EnrolledWorker w = Enroll();

  for (const bool resultFirst : {true, false}) {
    SCOPED_TRACE(resultFirst ? "result first" : "cancel first");
    Claimed t = ClaimNew(w, resultFirst ? "r" : "c");
    HttpResponse submitted, cancelled;
    auto submit = [&] { submitted = Submit(w, t.id, t.lease, Digest(resultFirst ? "r" : "c")); };
    auto cancel = [&] { cancelled = CancelTask(t.id); };

    db.exec("BEGIN");
    // Holds the row until the COMMIT below, so neither caller can decide the task before both are
    // waiting.
    db.exec("SELECT 1 FROM tasks WHERE id = $1::uuid FOR UPDATE", {t.id});
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      // With resultFirst true, i = 0 starts the submission and i = 1 the cancel; with false it is
      // the other way round. The poll lets the second start once the first is seen waiting, which
      // fixes their order.
      callers.emplace_back((i == 0) == resultFirst ? std::function<void()>(submit)
                                                   : std::function<void()>(cancel));
      // The server's lock wait limit is 3 s; lining up takes milliseconds.
      PollUntil([&] { return LockWaiters(*watcher, db.name()) >= i + 1; }, std::chrono::seconds(2),
                std::chrono::milliseconds(5));
    }
    const int waiting = LockWaiters(*watcher, db.name());
    db.exec("COMMIT");
    for (std::thread& c : callers) c.join();
    // Counted before the COMMIT but asserted after the joins: a fatal assertion returns at once,
    // and destroying a thread that is still joinable ends the program.
    ASSERT_EQ(waiting, 2);

    if (resultFirst) {
      EXPECT_EQ(submitted.status, 200) << submitted.body;
      EXPECT_EQ(cancelled.status, 409) << cancelled.body;
      EXPECT_EQ(cancelled.body, ErrorBody("task already finished"));
      EXPECT_EQ(TaskState(t.id), "succeeded|1|t");
      EXPECT_EQ(AttemptState(t.id, t.lease), "succeeded|-|t");
      EXPECT_EQ(Events(t.id).find("cancelled"), std::string::npos);
    } else {
      EXPECT_EQ(cancelled.status, 200) << cancelled.body;
      EXPECT_EQ(submitted.status, 409) << submitted.body;
      EXPECT_EQ(submitted.body, ErrorBody("task lease is no longer valid"));
      EXPECT_EQ(TaskState(t.id), "cancelled|1|t");
      EXPECT_EQ(AttemptState(t.id, t.lease), "expired|cancelled|t");
      // The digest was correct but came second, so it is discarded and the result column stays
      // NULL.
      EXPECT_EQ(db.scalar("SELECT result IS NULL FROM tasks WHERE id = $1::uuid", {t.id}), "t");
    }
  }
}

}  // namespace
}  // namespace vorn::test
