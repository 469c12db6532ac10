// The task lifecycle's transitions called directly against a real database:
// which status each transition accepts, what it answers and what it leaves.
// The HTTP contract around them is tested through the coordinator process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/claim_waiters.h"
#include "api/metrics.h"
#include "db/listener.h"
#include "harness/test_support.h"
#include "tasks/counts.h"
#include "tasks/lifecycle.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

using coordinator::tasks::Outcome;

// How the task stands before the transition.
enum class Before { kQueued, kRunning, kLeaseEnded, kSucceeded, kFailed, kCancelled };

// kAccept and kReject both hand in a result through finish and differ only in the value sent.
// kExpire names no task: it sweeps the table, so its effect shows only in the status afterwards.
enum class Step { kClaim, kRenew, kAccept, kReject, kRelease, kExpire, kCancel, kRetry };

// One row of the transition table below. The rows are brace-initialised by position, so the order
// of these fields is the order of the columns there.
struct Case {
  Before before;
  Step step;
  std::optional<Outcome> outcome;  // nullopt for expire, which answers only ok
  const char* after;               // the task's status afterwards
};

// GoogleTest builds a new fixture object for each test, so the worker and pool are set up once per
// test. Within a test, Prepare replaces the task between cases while the worker stays.
class Lifecycle : public ::testing::Test {
 protected:
  // The ASSERT here is fatal: if the pool cannot be opened, GoogleTest skips the test body, so no
  // test runs with a null life_.
  void SetUp() override {
    db_.migrate();
    std::string error;
    pool_ = db::Pool::Create(db_.url(), &error);
    ASSERT_TRUE(pool_) << error;
    life_ = std::make_unique<coordinator::tasks::Lifecycle>(pool_.get(), nullptr, &waiters_,
                                                            &metrics_, 60);
    // The worker is inserted directly, with the token hash that claim is later given, so the tests
    // need no enrolment and no real token.
    worker_ = *db_.scalar(
        "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
        "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
        "VALUES ('w', $1, 'online', 1, 1, '', '', 0, '', '', now()) RETURNING id::text",
        {kTokenHash});
    // One row per capability. The two names match the required_device and task_type of the tasks
    // made below; they are what lets this worker be the one that claims them.
    db_.exec(
        "INSERT INTO worker_capabilities (worker_id, capability, version) "
        "SELECT $1::uuid, c, '1' FROM unnest(ARRAY['cpu', 'sha256_batch']) c",
        {worker_});
  }

  // A task standing as `before`, alone in its table; for the running ones,
  // leased to the worker on its first of three attempts.
  void Prepare(Before before) {
    // One command empties all three, so no attempt or event outlives its task, and PostgreSQL
    // refuses to truncate a table while another one outside the command references it. The workers
    // table is left alone, which keeps worker_ valid for every case.
    db_.exec("TRUNCATE task_events, task_attempts, tasks");
    // A task whose lease has ended still reads as running; only its expiry time sets it apart from
    // one with a live lease.
    const bool running = before == Before::kRunning || before == Before::kLeaseEnded;
    const char* status = before == Before::kQueued      ? "queued"
                         : running                      ? "running"
                         : before == Before::kSucceeded ? "succeeded"
                         : before == Before::kFailed    ? "failed"
                                                        : "cancelled";
    // A CASE without ELSE yields NULL, so tasks that are not running get no worker, lease or
    // expiry. For example, kLeaseEnded stores running, attempts 1 and an expiry one second ago,
    // while kQueued stores attempts 0 and three NULLs. COALESCE still returns a random token for
    // the latter, so that renew, finish and release receive a well-formed UUID that matches no
    // lease.
    db::Result r = db_.exec(
        "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
        "max_attempts, attempts, status, assigned_worker_id, lease_token, lease_expires_at) "
        "VALUES ('sha256_batch', 'cpu', '{\"input\":\"x\",\"iterations\":1}', repeat('0', 64), "
        "0, 3, $2, $1::task_status, CASE WHEN $3 THEN $4::uuid END, "
        "CASE WHEN $3 THEN gen_random_uuid() END, "
        "CASE WHEN $3 THEN now() + $5::interval END) "
        "RETURNING id::text, COALESCE(lease_token::text, gen_random_uuid()::text)",
        {status, running ? 1 : 0, running, worker_,
         before == Before::kLeaseEnded ? "-1 second" : "1 minute"});
    task_ = r.get(0, 0);
    lease_ = r.get(0, 1);
    if (running) {
      // The attempt repeats the task's lease token and has number 1, in step with attempts = 1 on
      // the task, so both tables describe the same lease.
      db_.exec(
          "INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
          "VALUES ($1::uuid, $2::uuid, 1, $3::uuid, 'running')",
          {task_, worker_, lease_});
    }
  }

  // Applies one step to the task that Prepare left, using the task_ and lease_ it stored. Prepare
  // must therefore have run first.
  std::optional<Outcome> Run(Step step) {
    switch (step) {
      case Step::kClaim:
        // A claim is not told which task to take. Its outcome speaks for the prepared task only
        // because that is the sole one in the table.
        return life_->claim(kTokenHash, false).outcome;
      case Step::kRenew:
        return life_->renew(task_, worker_, lease_).outcome;
      case Step::kAccept:
      case Step::kReject: {
        // The buffer holds exactly the 64 hex digits with no room for a terminator, which is why
        // the string below is built with an explicit length.
        char digest[64];
        sha256_chain_hex("x", 1, digest);
        // Both results are JSON strings, quotes included: 66 bytes for the digest and 7 for the
        // wrong one. The wrong one still parses, so it is refused for its value and not for its
        // syntax. The digest is computed from the input "x" and single iteration in Prepare's
        // payload.
        const std::string result =
            step == Step::kAccept ? "\"" + std::string(digest, 64) + "\"" : "\"wrong\"";
        json::Document doc;
        EXPECT_TRUE(doc.Parse(result).ok());
        // A submission identifies the worker by token hash, where renew and release take the
        // worker's id. doc and result stay in scope until finish has returned.
        coordinator::tasks::Submission s{task_, kTokenHash, lease_, doc.root(), result.size()};
        return life_->finish(s).outcome;
      }
      case Step::kRelease:
        return life_->release(task_, worker_, lease_);
      case Step::kExpire: {
        coordinator::RunContext ctx;
        EXPECT_TRUE(life_->expire(ctx).ok());
        return std::nullopt;
      }
      case Step::kCancel:
        return life_->cancel(task_).outcome;
      case Step::kRetry:
        return life_->retry(task_).outcome;
    }
    // Every enumerator returns inside the switch; this line only gives the function a value on the
    // remaining path.
    return std::nullopt;
  }

  // Dereferences the query's result without a check, so the task must still exist. The transitions
  // change its row but are expected to keep it.
  std::string Status() {
    return *db_.scalar("SELECT status::text FROM tasks WHERE id = $1::uuid", {task_});
  }

  static constexpr const char* kTokenHash = "lifecycle-test-token-hash";
  // Members are destroyed in reverse order, so life_ goes before the metrics, waiters and pool
  // whose addresses it was given, and the database object goes last. Keep life_ declared after
  // them.
  TestDatabase db_;
  std::unique_ptr<db::Pool> pool_;
  coordinator::ClaimWaiters waiters_;
  coordinator::Metrics metrics_;
  std::unique_ptr<coordinator::tasks::Lifecycle> life_;
  std::string worker_;
  // Rewritten by each Prepare, together with lease_; values kept from an earlier case refer to a
  // truncated task.
  std::string task_;
  std::string lease_;
};

// Covers every pairing of the six starting states with the eight steps, 48 rows in all. Nothing
// checks that the table is complete, so a new state or step needs its rows added by hand.
TEST_F(Lifecycle, EachTransitionTakesOnlyTheStatusesItIsFor) {
  using B = Before;
  using S = Step;
  using O = Outcome;
  // An ended lease shuts out renew, finish and release at once, yet the task stays running until
  // expire requeues it or cancel ends it. A rejected result leads back to queued here because only
  // one of the three attempts is used.
  const Case cases[] = {
      {B::kQueued, S::kClaim, O::kClaimed, "running"},
      {B::kRunning, S::kClaim, O::kNoTask, "running"},
      {B::kLeaseEnded, S::kClaim, O::kNoTask, "running"},
      {B::kSucceeded, S::kClaim, O::kNoTask, "succeeded"},
      {B::kFailed, S::kClaim, O::kNoTask, "failed"},
      {B::kCancelled, S::kClaim, O::kNoTask, "cancelled"},

      {B::kQueued, S::kRenew, O::kLeaseInvalid, "queued"},
      {B::kRunning, S::kRenew, O::kRenewed, "running"},
      {B::kLeaseEnded, S::kRenew, O::kLeaseInvalid, "running"},
      {B::kSucceeded, S::kRenew, O::kLeaseInvalid, "succeeded"},
      {B::kFailed, S::kRenew, O::kLeaseInvalid, "failed"},
      {B::kCancelled, S::kRenew, O::kLeaseInvalid, "cancelled"},

      {B::kQueued, S::kAccept, O::kLeaseGone, "queued"},
      {B::kRunning, S::kAccept, O::kAccepted, "succeeded"},
      {B::kLeaseEnded, S::kAccept, O::kLeaseGone, "running"},
      {B::kSucceeded, S::kAccept, O::kLeaseGone, "succeeded"},
      {B::kFailed, S::kAccept, O::kLeaseGone, "failed"},
      {B::kCancelled, S::kAccept, O::kLeaseGone, "cancelled"},

      {B::kQueued, S::kReject, O::kLeaseGone, "queued"},
      {B::kRunning, S::kReject, O::kRejected, "queued"},
      {B::kLeaseEnded, S::kReject, O::kLeaseGone, "running"},
      {B::kSucceeded, S::kReject, O::kLeaseGone, "succeeded"},
      {B::kFailed, S::kReject, O::kLeaseGone, "failed"},
      {B::kCancelled, S::kReject, O::kLeaseGone, "cancelled"},

      {B::kQueued, S::kRelease, O::kLeaseInvalid, "queued"},
      {B::kRunning, S::kRelease, O::kReleased, "queued"},
      {B::kLeaseEnded, S::kRelease, O::kLeaseInvalid, "running"},
      {B::kSucceeded, S::kRelease, O::kLeaseInvalid, "succeeded"},
      {B::kFailed, S::kRelease, O::kLeaseInvalid, "failed"},
      {B::kCancelled, S::kRelease, O::kLeaseInvalid, "cancelled"},

      {B::kQueued, S::kExpire, std::nullopt, "queued"},
      {B::kRunning, S::kExpire, std::nullopt, "running"},
      {B::kLeaseEnded, S::kExpire, std::nullopt, "queued"},
      {B::kSucceeded, S::kExpire, std::nullopt, "succeeded"},
      {B::kFailed, S::kExpire, std::nullopt, "failed"},
      {B::kCancelled, S::kExpire, std::nullopt, "cancelled"},

      {B::kQueued, S::kCancel, O::kCancelled, "cancelled"},
      {B::kRunning, S::kCancel, O::kCancelled, "cancelled"},
      {B::kLeaseEnded, S::kCancel, O::kCancelled, "cancelled"},
      {B::kSucceeded, S::kCancel, O::kAlreadyFinished, "succeeded"},
      {B::kFailed, S::kCancel, O::kAlreadyFinished, "failed"},
      {B::kCancelled, S::kCancel, O::kAlreadyCancelled, "cancelled"},

      {B::kQueued, S::kRetry, O::kTaskNotFinished, "queued"},
      {B::kRunning, S::kRetry, O::kTaskNotFinished, "running"},
      {B::kLeaseEnded, S::kRetry, O::kTaskNotFinished, "running"},
      {B::kSucceeded, S::kRetry, O::kAlreadySucceeded, "succeeded"},
      {B::kFailed, S::kRetry, O::kRetried, "queued"},
      {B::kCancelled, S::kRetry, O::kRetried, "queued"},
  };
  for (const Case& c : cases) {
    // The trace prints enumerator positions counted from 0: "before 2, step 5" is kLeaseEnded with
    // kExpire.
    SCOPED_TRACE("before " + std::to_string(static_cast<int>(c.before)) + ", step " +
                 std::to_string(static_cast<int>(c.step)));
    Prepare(c.before);
    // These checks are EXPECT and not ASSERT, so one failing pair does not hide the results of the
    // rows after it.
    EXPECT_EQ(Run(c.step), c.outcome);
    EXPECT_EQ(Status(), c.after);
    // Compared after refused steps too, and after the truncation and insert in Prepare, so a count
    // or queue entry left over from an earlier case would show up here.
    EXPECT_EQ(KeptCounts(db_), StoredCounts(db_));
    EXPECT_EQ(KeptQueue(db_), StoredQueue(db_));
  }
}

// Every transition that leaves a task queued tells other coordinators in the
// one form their listeners read.
TEST_F(Lifecycle, QueuedNoticesAreReadBackAsTheTaskTheyAnnounce) {
  db::Status st;
  // Opened before the first task is created, because PostgreSQL delivers a notification only to
  // sessions already listening when it is sent.
  std::unique_ptr<db::Listener> listener =
      db::Listener::Open(db_.url(), coordinator::kQueuedChannel, std::chrono::seconds(5), &st);
  ASSERT_TRUE(listener) << st.message();
  coordinator::ClaimWaiters other;  // another coordinator, with an origin of its own
  auto heard = [&]() -> std::optional<coordinator::QueuedTask> {
    std::vector<std::string> payloads;
    // Waits at most 40 times 250 ms, about 10 s, and stops at the first batch. An empty batch or
    // one with several notices gives nullopt, so the caller's ASSERT also fails on a duplicate
    // that arrives together with the first.
    for (int i = 0; i < 40 && payloads.empty(); ++i) {
      EXPECT_TRUE(listener->wait(std::chrono::milliseconds(250), &payloads).ok());
    }
    if (payloads.size() != 1) return std::nullopt;
    return other.foreignNotice(payloads[0]);
  };

  coordinator::tasks::NewTask t;
  t.kind = "sha256_batch";
  t.device = "cpu";
  t.canonicalPayload = R"({"input":"x","iterations":1})";
  t.payloadHash = std::string(64, '0');
  t.maxAttempts = 3;
  // Aimed at the fixture's worker so that the notices have a target to carry, which is compared
  // after each of the three ways of queueing.
  t.target = worker_;
  coordinator::tasks::Created created = life_->create(t);
  ASSERT_EQ(created.outcome, Outcome::kCreated);
  std::optional<coordinator::QueuedTask> q = heard();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kind, "sha256_batch");
  EXPECT_EQ(q->device, "cpu");
  EXPECT_EQ(q->target, worker_);

  // Release needs a live lease, so the task is claimed first. The creation notice has already been
  // consumed, which leaves the release's notice for the next heard().
  coordinator::tasks::Claimed claimed = life_->claim(kTokenHash, false);
  ASSERT_EQ(claimed.outcome, Outcome::kClaimed);
  ASSERT_EQ(life_->release(claimed.task.task_id, worker_, claimed.task.lease_token),
            Outcome::kReleased);
  q = heard();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kind, "sha256_batch");
  EXPECT_EQ(q->device, "cpu");
  EXPECT_EQ(q->target, worker_);

  // Retry refuses a queued task, so it is cancelled first. Cancelling does not queue it; the
  // notice read next belongs to the retry.
  ASSERT_EQ(life_->cancel(created.taskID).outcome, Outcome::kCancelled);
  ASSERT_EQ(life_->retry(created.taskID).outcome, Outcome::kRetried);
  q = heard();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kind, "sha256_batch");
  EXPECT_EQ(q->device, "cpu");
  EXPECT_EQ(q->target, worker_);
}

// A database made from the base schema alone knows every status.
TEST(Schema, FreshInstallKnowsEveryStatus) {
  TestDatabase db;
  // enum_range lists the labels in their declared order, so this pins the order as well as the
  // names.
  EXPECT_EQ(db.scalar("SELECT array_to_string(enum_range(NULL::task_status), ',')"),
            "queued,running,succeeded,failed,cancelled");
  db.migrate();  // and the migration still applies on top of it
  EXPECT_EQ(db.scalar("SELECT count(*) FROM unnest(enum_range(NULL::task_status))"), "5");
}

// Each connection keeps counts of its own; folding them into one row per
// status and kind changes no total and waits for no transaction in flight.
TEST(Schema, FoldingTheCountsKeepsThemExactAndWaitsForNobody) {
  TestDatabase db;
  db.migrate();
  // The connection is a parameter because each one keeps its own counts: who inserts decides which
  // rows are touched.
  auto insertTasks = [](db::Connection& c, const char* status, int n) {
    db::Result r = c.exec_sql(
        "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
        "max_attempts, status) SELECT 'sha256_batch', 'cpu', '{}', 'h', 0, 1, $1::task_status "
        "FROM generate_series(1, $2::integer)",
        {status, std::to_string(n)});
    EXPECT_TRUE(r.ok()) << r.error();
  };
  std::unique_ptr<db::Connection> other;
  db::Status st;
  other = db::Connection::Open(db.url(), &st);
  ASSERT_TRUE(other) << st.message();
  insertTasks(db.connection(), "queued", 3);
  insertTasks(*other, "failed", 2);
  // A transaction in flight on the other connection holds its own rows.
  ASSERT_TRUE(other->exec_sql("BEGIN").ok());
  // Left uncommitted during the fold, so the other connection sees 3 queued tasks at first and 3 +
  // 4 = 7 after the commit.
  insertTasks(*other, "queued", 4);
  db.exec(coordinator::tasks::kFoldCountsSql);  // would hang if it waited
  EXPECT_EQ(KeptCounts(db), "failed/sha256_batch=2 queued/sha256_batch=3");
  ASSERT_TRUE(other->exec_sql("COMMIT").ok());
  EXPECT_EQ(KeptCounts(db), "failed/sha256_batch=2 queued/sha256_batch=7");
  // With nothing in flight any more, this fold can also take in the rows the first one had to pass
  // over, leaving only slot 0.
  db.exec(coordinator::tasks::kFoldCountsSql);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_counts WHERE slot <> 0"), "0");
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));
}

// Fresh installs and upgraded databases alike leave room in the task tables'
// pages, and keep counts and a claim queue that agree with the tasks already
// stored.
TEST(Schema, MigrationBringsAnOlderDatabaseUpToDate) {
  TestDatabase db;
  for (const char* table : {"tasks", "task_attempts", "task_events"}) {
    // Puts the table back to the default fill factor, so the value checked below must come from
    // the migration.
    db.exec(std::string("ALTER TABLE ") + table + " RESET (fillfactor)");
  }
  // Stored before the migration runs, so that it meets tables with two queued tasks and a failed
  // one already in them.
  db.exec(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, status) SELECT 'sha256_batch', 'cpu', '{}', 'h', 0, 1, s::task_status "
      "FROM unnest(ARRAY['queued', 'queued', 'failed']) s");
  db.migrate();
  db.migrate();  // the second time finds nothing to do
  // A table without storage options has NULL reloptions, which string_agg skips, so it would be
  // absent from the list. The ORDER BY keeps the text stable.
  EXPECT_EQ(db.scalar("SELECT string_agg(relname || ':' || array_to_string(reloptions, ','), ' ' "
                      "ORDER BY relname) FROM pg_class "
                      "WHERE relname IN ('tasks', 'task_attempts', 'task_events')"),
            "task_attempts:fillfactor=90 task_events:fillfactor=90 tasks:fillfactor=90");
  // The literal totals come first because comparing the two helpers alone would also pass if both
  // came back empty.
  EXPECT_EQ(KeptCounts(db), "failed/sha256_batch=1 queued/sha256_batch=2");
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));
  // Only the two queued tasks belong in the claim queue; the failed one is counted but not queued.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_queue"), "2");
  EXPECT_EQ(KeptQueue(db), StoredQueue(db));
}

}  // namespace
}  // namespace vorn::test
