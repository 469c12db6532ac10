// The lease reaper: sweeps run directly against a test database (where the
// exact sweep time matters), the ticker on its own, and one abandoned claim
// end to end through a coordinator with ten-second leases.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "api/reaper.h"
#include "api/server.h"
#include "db/pool.h"
#include "harness/test_support.h"
#include "redis/redis_client.h"

namespace vorn::test {
namespace {

using coordinator::RunContext;
using coordinator::Server;

// A Server on a fresh, migrated database, announcing on a private Redis.
class ReaperSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.migrate();
    ASSERT_TRUE(redis_.ok());
    subscriber_ = std::make_unique<RedisSubscriber>(redis_.addr());
    ASSERT_TRUE(subscriber_->ok());
    std::string error;
    auto pool = db::Pool::Create(db_.url(), &error);
    ASSERT_TRUE(pool) << error;
    server_ = std::make_unique<Server>(std::move(pool),
                                       std::make_unique<redis::Client>(redis_.addr(), ""),
                                       coordinator::Config{"api", "enroll", 60});
  }

  // A worker whose last heartbeat lies `age` (an interval) in the past.
  std::string worker(const std::string& age = "0 seconds") {
    return *db_.scalar(
        "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
        "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
        "VALUES ('w', gen_random_uuid()::text, 'online', 1, 1, '', '', 0, '', '', "
        "now() - $1::interval) RETURNING id::text",
        {age});
  }

  struct Running {
    std::string id;
    std::string token;
  };
  // A task held by `worker` on its `attempts`-th claim, with its attempt row;
  // the lease ends `lease_from_now` (an interval, negative for the past).
  Running running(const std::string& worker, int attempts, int max_attempts,
                  const std::string& lease_from_now) {
    db::Result r = db_.exec(
        "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
        "max_attempts, attempts, status, assigned_worker_id, lease_token, lease_expires_at) "
        "VALUES ('sha256_batch', 'cpu', '{\"input\":\"x\",\"iterations\":1}', repeat('0', 64), 0, "
        "$2, $3, 'running', $1::uuid, gen_random_uuid(), now() + $4::interval) "
        "RETURNING id::text, lease_token::text",
        {worker, max_attempts, attempts, lease_from_now});
    Running t{std::string(r.get(0, 0)), std::string(r.get(0, 1))};
    db_.exec(
        "INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
        "VALUES ($1::uuid, $2::uuid, $3, $4::uuid, 'running')",
        {t.id, worker, attempts, t.token});
    return t;
  }

  std::string taskState(const std::string& id) {
    return *db_.scalar(
        "SELECT concat_ws('|', status, attempts, coalesce(last_error, '-'), "
        "assigned_worker_id IS NULL AND lease_token IS NULL AND lease_expires_at IS NULL) "
        "FROM tasks WHERE id = $1::uuid",
        {id});
  }
  std::string attemptState(const Running& t) {
    return *db_.scalar(
        "SELECT concat_ws('|', status, coalesce(error_code, '-'), finished_at IS NOT NULL) "
        "FROM task_attempts WHERE task_id = $1::uuid AND lease_token = $2::uuid",
        {t.id, t.token});
  }
  std::string events(const std::string& id) {
    return db_
        .scalar(
            "SELECT string_agg(event_type || event_data::text, ',' ORDER BY id) "
            "FROM task_events WHERE task_id = $1::uuid",
            {id})
        .value_or("");
  }
  std::string workerStatus(const std::string& id) {
    return *db_.scalar("SELECT status FROM workers WHERE id = $1::uuid", {id});
  }

  TestDatabase db_;
  RedisServer redis_;
  std::unique_ptr<RedisSubscriber> subscriber_;
  std::unique_ptr<Server> server_;
  RunContext ctx_;
};

TEST_F(ReaperSweep, RequeuesOrFailsExpiredLeasesAndAnnouncesOnlyRequeues) {
  std::string w = worker();
  Running first = running(w, 1, 3, "-1 second");
  Running last = running(w, 3, 3, "-1 second");
  Running overdrawn = running(w, 4, 3, "-1 minute");  // attempts above the maximum still fail
  Running live = running(w, 1, 3, "1 minute");

  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());

  EXPECT_EQ(taskState(first.id), "queued|1|worker lease expired|t");
  EXPECT_EQ(taskState(last.id), "failed|3|worker lease expired|t");
  EXPECT_EQ(taskState(overdrawn.id), "failed|4|worker lease expired|t");
  EXPECT_EQ(taskState(live.id), "running|1|-|f");
  for (const Running* t : {&first, &last, &overdrawn}) {
    EXPECT_EQ(attemptState(*t), "expired|lease_expired|t");
    EXPECT_EQ(events(t->id), "lease_expired{}");
  }
  EXPECT_EQ(attemptState(live), "running|-|f");
  EXPECT_EQ(events(live.id), "");
  EXPECT_EQ(subscriber_->drain(), std::vector<std::string>{first.id});

  // A second sweep finds nothing more to do and announces nothing.
  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(events(first.id), "lease_expired{}");
  EXPECT_TRUE(subscriber_->drain().empty());
}

TEST_F(ReaperSweep, AttemptAlreadyClosedIsLeftAlone) {
  // Only a "running" attempt is expired; the task is still taken back.
  std::string w = worker();
  Running t = running(w, 1, 2, "-1 second");
  db_.exec(
      "UPDATE task_attempts SET status = 'failed', error_code = 'invalid_result' "
      "WHERE task_id = $1::uuid",
      {t.id});
  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(attemptState(t), "failed|invalid_result|f");
  EXPECT_EQ(taskState(t.id), "queued|1|worker lease expired|t");
}

TEST_F(ReaperSweep, CancelledTasksAreLeftAlone) {
  // Even with a lease left behind, which cancelling never does.
  std::string w = worker();
  Running t = running(w, 1, 3, "-1 minute");
  db_.exec("UPDATE tasks SET status = 'cancelled' WHERE id = $1::uuid", {t.id});
  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(taskState(t.id), "cancelled|1|-|f");
  EXPECT_EQ(events(t.id), "");
  EXPECT_TRUE(subscriber_->drain().empty());
}

TEST_F(ReaperSweep, SweepWithoutExpiredLeasesStillMarksStaleWorkersAndCommits) {
  std::string stale = worker("3 minutes");
  std::string fresh = worker("1 minute");
  std::string never = *db_.scalar(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version) "
      "VALUES ('n', 'n', 'online', 1, 1, '', '', 0, '', '') RETURNING id::text");
  std::string before =
      *db_.scalar("SELECT updated_at::text FROM workers WHERE id = $1::uuid", {stale});

  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(workerStatus(stale), "offline");
  EXPECT_EQ(workerStatus(fresh), "online");
  EXPECT_EQ(workerStatus(never), "online");  // no heartbeat time: nothing to compare
  EXPECT_NE(*db_.scalar("SELECT updated_at::text FROM workers WHERE id = $1::uuid", {stale}),
            before);
  EXPECT_TRUE(subscriber_->drain().empty());
}

TEST_F(ReaperSweep, CancelledContextKeepsNothing) {
  std::string stale = worker("3 minutes");
  Running t = running(stale, 1, 3, "-1 second");
  ctx_.cancel();
  EXPECT_FALSE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(taskState(t.id), "running|1|-|f");
  EXPECT_EQ(workerStatus(stale), "online");
  EXPECT_TRUE(subscriber_->drain().empty());
}

TEST_F(ReaperSweep, RowsLockedElsewhereAreLeftForALaterSweep) {
  std::string w = worker();
  Running held = running(w, 1, 3, "-1 second");
  Running free = running(w, 1, 3, "-1 second");
  db::Status status;
  std::unique_ptr<db::Connection> other = db::Connection::Open(db_.url(), &status);
  ASSERT_TRUE(other) << status.message();
  ASSERT_TRUE(other->exec_sql("BEGIN").ok());
  ASSERT_TRUE(
      other->exec_sql("SELECT 1 FROM tasks WHERE id = $1::uuid FOR UPDATE", {held.id}).ok());

  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(taskState(held.id), "running|1|-|f");
  EXPECT_EQ(taskState(free.id), "queued|1|worker lease expired|t");

  ASSERT_TRUE(other->exec_sql("COMMIT").ok());
  ASSERT_TRUE(coordinator::reapOnce(*server_, ctx_).ok());
  EXPECT_EQ(taskState(held.id), "queued|1|worker lease expired|t");
  EXPECT_EQ(subscriber_->drain(), (std::vector<std::string>{free.id, held.id}));
}

// The sweep's "now" is the start of its transaction. To put values exactly on
// that instant, the test holds the tasks table locked so that the sweep waits
// inside its transaction, reads the transaction's start time from
// pg_stat_activity, writes the boundary values and lets the sweep go on.
TEST_F(ReaperSweep, BoundariesAreMeasuredFromTheSweepsTransactionStart) {
  std::string w = worker();
  std::string at_two_minutes = worker();
  std::string past_two_minutes = worker();
  Running at_end = running(w, 1, 3, "1 hour");
  Running after_end = running(w, 1, 3, "1 hour");

  db::Status status;
  std::unique_ptr<db::Connection> locker = db::Connection::Open(db_.url(), &status);
  ASSERT_TRUE(locker) << status.message();
  ASSERT_TRUE(locker->exec_sql("BEGIN").ok());
  ASSERT_TRUE(locker->exec_sql("LOCK TABLE tasks IN ACCESS EXCLUSIVE MODE").ok());
  std::string locker_pid(locker->exec_sql("SELECT pg_backend_pid()").get(0, 0));

  db::Status swept = db::Status::Error("not run");
  std::thread sweep([&] { swept = coordinator::reapOnce(*server_, ctx_); });

  std::optional<std::string> start;
  PollUntil(
      [&] {
        start = db_.scalar(
            "SELECT xact_start::text FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock' AND pid <> $1::int",
            {locker_pid});
        return start.has_value();
      },
      5s, 25ms);
  if (start) {
    const std::string t = *start;
    EXPECT_TRUE(locker
                    ->exec_sql("UPDATE tasks SET lease_expires_at = $2::timestamptz "
                               "WHERE id = $1::uuid",
                               {at_end.id, t})
                    .ok());
    EXPECT_TRUE(locker
                    ->exec_sql("UPDATE tasks SET lease_expires_at = $2::timestamptz + "
                               "interval '1 microsecond' WHERE id = $1::uuid",
                               {after_end.id, t})
                    .ok());
    EXPECT_TRUE(locker
                    ->exec_sql("UPDATE workers SET last_heartbeat_at = $2::timestamptz - "
                               "interval '2 minutes' WHERE id = $1::uuid",
                               {at_two_minutes, t})
                    .ok());
    EXPECT_TRUE(locker
                    ->exec_sql("UPDATE workers SET last_heartbeat_at = $2::timestamptz - "
                               "interval '2 minutes 1 microsecond' WHERE id = $1::uuid",
                               {past_two_minutes, t})
                    .ok());
  }
  EXPECT_TRUE(locker->exec_sql("COMMIT").ok());
  sweep.join();
  ASSERT_TRUE(start) << "the sweep never waited for the table lock";
  ASSERT_TRUE(swept.ok()) << swept.message();

  EXPECT_EQ(taskState(at_end.id), "queued|1|worker lease expired|t");
  EXPECT_EQ(taskState(after_end.id), "running|1|-|f");
  EXPECT_EQ(workerStatus(at_two_minutes), "online");
  EXPECT_EQ(workerStatus(past_two_minutes), "offline");
}

// The ticker with short periods. Margins are wide: these check the order of
// events, not the machine's speed.
TEST(ReaperTicker, FirstSweepComesOnePeriodAfterTheStartAndStopsPromptly) {
  RunContext ctx;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  std::thread t([&] {
    coordinator::RunTicker(ctx, 200ms, [&] {
      at.push_back(std::chrono::steady_clock::now() - start);
      if (at.size() == 2) ctx.cancel();
    });
  });
  t.join();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[0], 200ms);
  EXPECT_GE(at[1], 400ms);

  // Cancelling during the wait ends the loop long before the next tick.
  RunContext idle;
  std::thread waiting([&] { coordinator::RunTicker(idle, 1h, [] { ADD_FAILURE(); }); });
  // Most likely inside its wait by then; a cancel that comes first must end
  // the loop just as soon, so no outcome depends on this pause.
  std::this_thread::sleep_for(50ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  idle.cancel();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
}

TEST(ReaperTicker, LongSweepGetsOneCatchUpAndTheRestOfItsTicksAreSkipped) {
  RunContext ctx;
  const auto start = std::chrono::steady_clock::now();
  struct Span {
    std::chrono::steady_clock::duration begin, end;
  };
  std::vector<Span> sweeps;
  coordinator::RunTicker(ctx, 400ms, [&] {
    Span s{std::chrono::steady_clock::now() - start, {}};
    // The first sweep runs from 400 to 1400 ms, over the ticks at 800 and
    // 1200 ms; the next tick of the ticker falls at 1600 ms.
    if (sweeps.empty()) std::this_thread::sleep_for(1000ms);
    s.end = std::chrono::steady_clock::now() - start;
    sweeps.push_back(s);
    if (sweeps.size() == 3) ctx.cancel();
  });
  ASSERT_EQ(sweeps.size(), 3u);
  // One catch-up starts right after the long sweep, not at the next tick ...
  EXPECT_LT(sweeps[1].begin - sweeps[0].end, 100ms);
  // ... and the sweep after it keeps the ticker's phase: the 1600 ms tick,
  // neither a second catch-up nor a full period after the first.
  EXPECT_GE(sweeps[2].begin, 1600ms);
  EXPECT_LT(sweeps[2].begin, sweeps[1].begin + 300ms);
}

// A worker claims and vanishes: ten-second leases, so within about 15 s the
// reaper has taken both tasks back; only the one with attempts left is
// announced again.
TEST(ReaperProcess, AbandonedClaimsAreRequeuedOrFailedOnTheLastAttempt) {
  if (CoordinatorBinary().empty()) GTEST_SKIP() << "coordinator not built";
  TestDatabase db;
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  RedisSubscriber sub(redis.addr());
  ASSERT_TRUE(sub.ok());
  CoordinatorProcess coordinator;
  ASSERT_TRUE(
      coordinator.start_for(db, {{"VORN_LEASE_SECONDS", "10"}, {"REDIS_ADDR", redis.addr()}}))
      << coordinator.stderr_text();
  HttpClient http(coordinator.port());
  const std::string api = CoordinatorProcess::kApiToken;

  EnrolledWorker w = EnrollWorker(http, {"cpu", "sha256_batch"});
  ASSERT_FALSE(w.token.empty());
  auto create = [&](int max_attempts) {
    HttpResponse r = http.post("/v1/tasks",
                               R"({"kind":"sha256_batch","payload":{"input":"x","iterations":1},)"
                               R"("max_attempts":)" +
                                   std::to_string(max_attempts) + "}",
                               api);
    EXPECT_EQ(r.status, 201) << r.body;
    return JsonMember(r.body, "task_id").value_or("");
  };
  const std::string again = create(3);
  const std::string last = create(1);
  EXPECT_EQ(sub.drain(), (std::vector<std::string>{again, last}));

  for (int i = 0; i < 2; ++i) {
    HttpResponse r = http.get("/v1/worker/tasks/claim", w.token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const auto claimed = std::chrono::steady_clock::now();

  auto status = [&](const std::string& id) {
    return JsonMember(http.get("/v1/tasks/" + id, api).body, "status").value_or("");
  };
  PollUntil([&] { return status(again) != "running" && status(last) != "running"; },
            std::chrono::duration_cast<std::chrono::milliseconds>(claimed + 30s -
                                                                  std::chrono::steady_clock::now()),
            250ms);
  EXPECT_EQ(status(again), "queued");
  EXPECT_EQ(status(last), "failed");
  EXPECT_EQ(sub.drain(), std::vector<std::string>{again});
  EXPECT_EQ(
      db.scalar("SELECT string_agg(last_error || '/' || a.status || '/' || a.error_code, ',') "
                "FROM tasks t JOIN task_attempts a ON a.task_id = t.id"),
      "worker lease expired/expired/lease_expired,worker lease expired/expired/lease_expired");
  HttpResponse events = http.get("/v1/tasks/" + again + "/events", api);
  EXPECT_NE(events.body.find(R"([{"event_type":"lease_expired",)"), std::string::npos)
      << events.body;

  // The task goes out again as the second attempt.
  HttpResponse r = http.get("/v1/worker/tasks/claim", w.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonMember(r.body, "task_id"), again);
  EXPECT_EQ(JsonMember(r.body, "attempt"), "2");
  EXPECT_EQ(coordinator.stderr_text().find("expired lease recovery"), std::string::npos);
}

TEST(ReaperProcess, FailedSweepIsLoggedAndTheNextOneRecovers) {
  if (CoordinatorBinary().empty()) GTEST_SKIP() << "coordinator not built";
  TestDatabase db;
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.start_for(db)) << coordinator.stderr_text();
  db.exec("ALTER TABLE task_events RENAME COLUMN event_data TO data_gone");
  db.exec(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
      "VALUES ('w', 'h', 'online', 1, 1, '', '', 0, '', '', now() - interval '1 hour')");
  db.exec(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, attempts, status, assigned_worker_id, lease_token, lease_expires_at) "
      "SELECT 'sha256_batch', 'cpu', '{}', '', 0, 3, 1, 'running', id, gen_random_uuid(), "
      "now() FROM workers");
  ASSERT_TRUE(coordinator.wait_for_stderr("expired lease recovery: ", 12s))
      << coordinator.stderr_text();
  // Rolled back whole: the worker's offline marking went with the task.
  EXPECT_EQ(db.scalar("SELECT status::text FROM tasks"), "running");
  EXPECT_EQ(db.scalar("SELECT status FROM workers"), "online");

  db.exec("ALTER TABLE task_events RENAME COLUMN data_gone TO event_data");
  PollUntil([&] { return db.scalar("SELECT status::text FROM tasks") != "running"; }, 15s, 250ms);
  EXPECT_EQ(db.scalar("SELECT status::text FROM tasks"), "queued");
  EXPECT_EQ(db.scalar("SELECT status FROM workers"), "offline");
}

}  // namespace
}  // namespace vorn::test
