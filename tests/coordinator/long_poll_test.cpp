// Long-poll claims: "GET /v1/worker/tasks/claim?wait=N" held until a task for
// the worker is queued, here or by another coordinator on the database.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "support/http_client.h"
#include "support/socket_stats.h"
#include "support/sync.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

class LongPollTest : public ApiTest {
 protected:
  // Sends a long-poll claim on a connection of its own and checks that the
  // coordinator holds it (no reply yet).
  std::unique_ptr<HttpConnection> HeldClaim(const EnrolledWorker& w, int wait, int port = 0) {
    auto c = std::make_unique<HttpConnection>(port ? port : coordinator.port());
    EXPECT_TRUE(c->connected());
    c->send("GET /v1/worker/tasks/claim?wait=" + std::to_string(wait) +
            " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + w.token + "\r\n\r\n");
    EXPECT_TRUE(c->quiet(300ms)) << "the claim was answered at once";
    return c;
  }
};

TEST_F(LongPollTest, HeldClaimTakesATaskCreatedWhileItWaits) {
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 20);
  const std::string task = NewShaTask();
  std::optional<HttpResponse> r = c->read(false, 10s);  // well inside the 20 s wait
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JsonMember(r->body, "task_id"), task);
  EXPECT_EQ(JsonMember(r->body, "attempt"), "1");
  EXPECT_EQ(db.scalar("SELECT status::text FROM tasks"), "running");
}

TEST_F(LongPollTest, QueuedTaskIsClaimedAtOnceWithoutHolding) {
  EnrolledWorker w = Enroll();
  const std::string task = NewShaTask();
  HttpResponse r = api->get("/v1/worker/tasks/claim?wait=30", w.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(JsonMember(r.body, "task_id"), task);
}

TEST_F(LongPollTest, NothingQueuedEndsIn204AtTheDeadline) {
  EnrolledWorker w = Enroll();
  const auto start = Clock::now();
  HttpResponse r = api->get("/v1/worker/tasks/claim?wait=1", w.token);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_header("content-type"));
  EXPECT_GE(Clock::now() - start, 900ms) << "not held";
}

// Tasks the waiting worker cannot take do not hand it anything: it still
// ends with 204 at its deadline and the task stays queued.
TEST_F(LongPollTest, TaskForOthersDoesNotEndTheWait) {
  EnrolledWorker other = Enroll();
  const struct {
    const char* name;
    std::vector<std::string> caps;
    std::string task;
  } cases[] = {
      {"device",
       {"cpu", "vector_add_f32"},
       R"({"kind":"vector_add_f32","required_device":"gpu","payload":{"a":[1],"b":[2]}})"},
      {"kind",
       {"cpu", "vector_add_f32"},
       R"({"kind":"sha256_batch","payload":{"input":"a","iterations":1}})"},
      {"target",
       {"cpu", "sha256_batch"},
       R"({"kind":"sha256_batch","payload":{"input":"a","iterations":1},"target_worker_id":")" +
           other.id + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnrolledWorker w = Enroll(c.caps);
    std::unique_ptr<HttpConnection> held = HeldClaim(w, 2);
    HttpResponse created = PostTask(c.task);
    ASSERT_EQ(created.status, 201) << created.body;
    std::optional<HttpResponse> r = held->read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(db.scalar("SELECT status::text FROM tasks WHERE id = $1",
                        {JsonMember(created.body, "task_id").value_or("")}),
              "queued");
    // Out of the way of the next case's worker.
    db.exec("UPDATE tasks SET status = 'failed'");
  }
}

// A worker that leaves (a stop cuts its held claim) just as a task for it
// arrives: the claim is made, but its reply cannot be delivered, so the
// lease is handed back at once, as a release would, instead of leaving the
// task leased to nobody for a whole lease.
TEST_F(LongPollTest, ClaimWhoseWorkerLeftHandsItsLeaseBackAtOnce) {
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 20);
  // The claim's writes wait for the worker's row (their foreign key check),
  // which this session holds: the worker leaves in the middle of the claim.
  db::Status status;
  std::unique_ptr<db::Connection> holder = db::Connection::Open(db.url(), &status);
  ASSERT_TRUE(holder) << status.message();
  ASSERT_TRUE(holder->exec_script("BEGIN; SELECT 1 FROM workers FOR UPDATE").ok());
  const std::string task = NewShaTask();
  ASSERT_TRUE(PollUntil(
      [&] {
        return db.scalar(
                   "SELECT count(*) FROM pg_stat_activity "
                   "WHERE datname = current_database() AND wait_event_type = 'Lock'") == "1";
      },
      10s));
  c.reset();
  ASSERT_TRUE(holder->exec_script("COMMIT").ok());

  // Far within the 60 s lease: no reaper at work. (Until the claim commits,
  // the task reads as queued already: the events tell when it is over.)
  EXPECT_TRUE(PollUntil(
      [&] {
        return db.scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM task_events") ==
               "created,claimed,released";
      },
      5s))
      << db.scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM task_events").value_or("");
  EXPECT_EQ(db.scalar("SELECT concat_ws('|', status, attempts, lease_token IS NULL) FROM tasks"),
            "queued|0|t");
  EXPECT_EQ(db.scalar("SELECT concat_ws('|', attempt_no, status, error_code) FROM task_attempts"),
            "1|expired|released");
  HttpResponse next = Claim(w);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(JsonMember(next.body, "task_id"), task);
  EXPECT_EQ(JsonMember(next.body, "attempt"), "1");
}

TEST_F(LongPollTest, TaskQueuedThroughAnotherCoordinatorWakesTheWait) {
  CoordinatorProcess second;
  ASSERT_TRUE(second.start_for(db)) << second.stderr_text();
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 20);
  HttpResponse created = HttpClient(second.port())
                             .post("/v1/tasks",
                                   R"({"kind":"sha256_batch","payload":{"input":"a",)"
                                   R"("iterations":1}})",
                                   kApi);
  ASSERT_EQ(created.status, 201) << created.body;
  std::optional<HttpResponse> r = c->read(false, 10s);
  ASSERT_TRUE(r) << coordinator.stderr_text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JsonMember(r->body, "task_id"), JsonMember(created.body, "task_id"));
}

// The listening connection comes back after the database drops it, and wakes
// go on through the new one.
TEST_F(LongPollTest, ListenerReconnectsAfterItsConnectionIsDropped) {
  CoordinatorProcess second;
  ASSERT_TRUE(second.start_for(db)) << second.stderr_text();
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 20);
  db.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = $1 AND query LIKE 'LISTEN%'",
      {db.name()});
  ASSERT_TRUE(coordinator.wait_for_stderr("task queue listener: listening again"))
      << coordinator.stderr_text();
  ASSERT_TRUE(second.wait_for_stderr("task queue listener: listening again"))
      << second.stderr_text();
  // The wake of everyone after the reconnection found nothing: still held.
  EXPECT_TRUE(c->quiet(300ms));
  HttpResponse created = HttpClient(second.port())
                             .post("/v1/tasks",
                                   R"({"kind":"sha256_batch","payload":{"input":"b",)"
                                   R"("iterations":1}})",
                                   kApi);
  ASSERT_EQ(created.status, 201) << created.body;
  std::optional<HttpResponse> r = c->read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JsonMember(r->body, "task_id"), JsonMember(created.body, "task_id"));
}

// After a database outage long enough for the listener's reconnection pause
// to have grown, a task queued through another coordinator still reaches a
// held claim within a few seconds of the database's return; the outage costs
// the log one line and its end another.
TEST_F(LongPollTest, PickupResumesSoonAfterALongDatabaseOutage) {
  CoordinatorProcess second;
  ASSERT_TRUE(second.start_for(db)) << second.stderr_text();
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 30);
  // The outage: the database refuses new connections and cuts all but this
  // test's own.
  db::Status opened;
  std::unique_ptr<db::Connection> admin = db::Connection::Open(Harness().pg_admin_url, &opened);
  ASSERT_TRUE(admin) << opened.message();
  const auto allowConnections = [&](bool allow) {
    db::Result r = admin->exec_sql("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS " +
                                   (allow ? "true" : "false"));
    ASSERT_TRUE(r.ok()) << r.error();
  };
  allowConnections(false);
  db.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = $1 AND pid <> pg_backend_pid()",
      {db.name()});
  ASSERT_TRUE(coordinator.wait_for_stderr("task queue listener: ")) << coordinator.stderr_text();
  // The outage's length is the point: long enough for pauses that double
  // from 0.5 s to have reached 8 s.
  std::this_thread::sleep_for(8s);
  allowConnections(true);
  const auto back = Clock::now();

  HttpResponse created = HttpClient(second.port())
                             .post("/v1/tasks",
                                   R"({"kind":"sha256_batch","payload":{"input":"c",)"
                                   R"("iterations":1}})",
                                   kApi);
  ASSERT_EQ(created.status, 201) << created.body << second.stderr_text();
  std::optional<HttpResponse> r = c->read(
      false, std::chrono::duration_cast<std::chrono::milliseconds>(back + 5s - Clock::now()));
  ASSERT_TRUE(r) << "not woken within 5 s of the database's return\n" << coordinator.stderr_text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JsonMember(r->body, "task_id"), JsonMember(created.body, "task_id"));

  std::vector<std::string> listener;
  for (const std::string& m : LogMessages(coordinator.stderr_text())) {
    if (m.rfind("task queue listener: ", 0) == 0) listener.push_back(m);
  }
  ASSERT_EQ(listener.size(), 2u) << coordinator.stderr_text();
  EXPECT_EQ(listener[1], "task queue listener: listening again");
}

TEST_F(LongPollTest, RejectedResultRequeuesToAWaitingWorker) {
  EnrolledWorker first = Enroll();
  EnrolledWorker second = Enroll();
  const std::string task = NewShaTask();
  HttpResponse claimed = Claim(first);
  ASSERT_EQ(claimed.status, 200);
  std::unique_ptr<HttpConnection> c = HeldClaim(second, 20);
  HttpResponse rejected =
      Submit(first, task, JsonMember(claimed.body, "lease_token").value_or(""),
             R"({"digest":"0000000000000000000000000000000000000000000000000000000000000000"})");
  ASSERT_EQ(rejected.status, 422) << rejected.body;
  std::optional<HttpResponse> r = c->read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JsonMember(r->body, "task_id"), task);
  EXPECT_EQ(JsonMember(r->body, "attempt"), "2");
}

TEST_F(LongPollTest, MalformedWaitIs400) {
  EnrolledWorker w = Enroll();
  for (const char* query :
       {"wait=31", "wait=-1", "wait=abc", "wait=", "wait", "wait=1.5", "wait=+5", "wait=%205",
        "wait=5s", "wait=100", "x=1&wait=99999999999"}) {
    HttpResponse r = api->get(std::string("/v1/worker/tasks/claim?") + query, w.token);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, ErrorBody("wait must be whole seconds from 0 to 30")) << query;
  }
  // An unknown token is still refused as such.
  EXPECT_EQ(api->get("/v1/worker/tasks/claim?wait=abc", "nobody").body,
            ErrorBody("invalid worker token"));
  // No wait, a wait of 0 or other parameters alone: answered at once.
  for (const char* query : {"", "?wait=0", "?x=1"}) {
    const auto start = Clock::now();
    EXPECT_EQ(api->get(std::string("/v1/worker/tasks/claim") + query, w.token).status, 204)
        << query;
    EXPECT_LT(Clock::now() - start, 900ms) << query;
  }
}

// Held claims wait without handler threads: more of them than the pool has
// threads, and other requests are still answered while they wait. A worker
// has at most four waiting: its fifth claim is answered at once.
TEST_F(LongPollTest, HeldClaimsDoNotOccupyHandlerThreads) {
  constexpr int kPerWorker = 4;
  const int held_count = static_cast<int>(4 * std::thread::hardware_concurrency()) + 24;
  std::vector<EnrolledWorker> workers;
  while (static_cast<int>(workers.size()) * kPerWorker < held_count) workers.push_back(Enroll());
  const EnrolledWorker& w = workers[0];
  auto claim = [](const EnrolledWorker& by) {
    return "GET /v1/worker/tasks/claim?wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           by.token + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < held_count; ++i) {
    held.push_back(std::make_unique<HttpConnection>(coordinator.port()));
    held.back()->send(claim(workers[i / kPerWorker]));
  }
  ASSERT_TRUE(held.back()->quiet(500ms));
  const auto fifth_sent = Clock::now();
  EXPECT_EQ(api->get("/v1/worker/tasks/claim?wait=30", w.token).status, 204);
  EXPECT_LT(Clock::now() - fifth_sent, 10s) << "held";
  // Requests that need a handler thread and the database.
  EXPECT_EQ(api->get("/v1/dashboard", kApi).status, 200);
  EXPECT_EQ(api->post("/v1/workers/heartbeat", "", w.token).status, 200);
  const std::string task = NewShaTask();
  // Exactly one held claim takes it; the others wait on.
  int winner = -1;
  ASSERT_TRUE(PollUntil(
      [&] {
        for (int i = 0; i < held_count && winner < 0; ++i) {
          if (!held[i]->quiet(0ms)) winner = i;
        }
        return winner >= 0;
      },
      10s, 20ms));
  std::optional<HttpResponse> r = held[winner]->read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JsonMember(r->body, "task_id"), task);
  for (int i = 0; i < held_count; ++i) {
    if (i != winner) {
      EXPECT_TRUE(held[i]->quiet(0ms)) << i;
    }
  }
  EXPECT_EQ(db.scalar("SELECT status::text FROM tasks WHERE id = $1", {task}), "running");
}

// Claims of one token that are still looking are bounded: a flood of them
// is refused before the database instead of queueing for the pool ahead of
// everyone else. Another worker's claims are not limited by it.
TEST_F(LongPollTest, ClaimsOfOneTokenLookingAtOnceAreBounded) {
  EnrolledWorker w = Enroll();
  // The claims' token lookups wait for this session's lock on `workers`.
  db::Status status;
  std::unique_ptr<db::Connection> holder = db::Connection::Open(db.url(), &status);
  ASSERT_TRUE(holder) << status.message();
  ASSERT_TRUE(holder->exec_script("BEGIN; LOCK TABLE workers IN ACCESS EXCLUSIVE MODE").ok());
  const std::string request =
      "GET /v1/worker/tasks/claim HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + w.token +
      "\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> looking;
  for (int i = 0; i < 4; ++i) {
    looking.push_back(std::make_unique<HttpConnection>(coordinator.port()));
    looking.back()->send(request);
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        return db.scalar(
                   "SELECT count(*) FROM pg_stat_activity "
                   "WHERE datname = current_database() AND wait_event_type = 'Lock'") == "4";
      },
      10s));
  HttpResponse fifth = Claim(w);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, "{\"error\":\"too many claims\"}\n");
  ASSERT_TRUE(holder->exec_script("COMMIT").ok());
  for (auto& c : looking) EXPECT_TRUE(c->read(false, 10s));
  // The places are given back.
  EXPECT_EQ(Claim(w).status, 204);
}

// A client that leaves while held is forgotten: the next task is not
// claimed for it.
TEST_F(LongPollTest, ClientThatLeftIsNotHandedATask) {
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 20);
  const int from = c->local_port();
  c.reset();
  // The coordinator closes its end once it has dropped the held claim.
  ASSERT_TRUE(PollUntil(
      [&] { return !HoldsConnectionFrom(coordinator.pid(), coordinator.port(), from); }, 10s));
  const std::string task = NewShaTask();
  // Time for a claim that should not happen.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(db.scalar("SELECT status::text FROM tasks WHERE id = $1", {task}), "queued");
  EXPECT_EQ(Claim(w).status, 200);
}

TEST_F(LongPollTest, ShutdownAnswersHeldClaims) {
  EnrolledWorker w = Enroll();
  std::unique_ptr<HttpConnection> c = HeldClaim(w, 30);
  const auto start = Clock::now();
  coordinator.send_signal(15);
  std::optional<HttpResponse> r = c->read(false, 9s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(coordinator.wait_exit(), 0);
  EXPECT_LT(Clock::now() - start, 9s) << "shutdown waited for the held claim";
  EXPECT_EQ(coordinator.stderr_text().find("shutdown error"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
