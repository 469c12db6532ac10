// The libpq layer and the Redis client against the harness servers, and the
// coordinator's requests under a stalled database.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "app/migration.h"
#include "db/pool.h"
#include "db/storable.h"
#include "harness/test_support.h"
#include "redis/redis_client.h"
#include "vorn/canonical_json.h"

namespace vorn::test {
namespace {

std::unique_ptr<db::Pool> MakePool(const std::string& url, db::Pool::Options o = {}) {
  std::string err;
  auto pool = db::Pool::Create(url, o, &err);
  EXPECT_TRUE(pool) << err;
  return pool;
}

constexpr db::Statement kSelectOne{"test_select_one", "SELECT $1::integer + 1"};

TEST(DbPool, CreateChecksOnlyTheConnectionString) {
  std::string err;
  EXPECT_FALSE(db::Pool::Create("host=localhost port", &err));
  EXPECT_NE(err.find("port"), std::string::npos) << err;
  EXPECT_FALSE(db::Pool::Create("postgresql://[::1", &err));
  EXPECT_FALSE(err.empty());

  // Parses, connects to nothing: the error comes with the ping.
  auto pool = MakePool("postgresql://nobody@127.0.0.1:" + std::to_string(FreePort()) + "/x");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->open_connections(), 0);
  db::Status st = pool->ping();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("127.0.0.1"), std::string::npos) << st.message();
  EXPECT_TRUE(st.IsUnavailable()) << st.message();
  EXPECT_EQ(pool->open_connections(), 0);
}

TEST(DbPool, KeyValueAndUrlFormsBothWork) {
  TestDatabase db;
  const HarnessEnv& h = Harness();
  for (const std::string& conninfo :
       {db.url(), "host=" + h.pg_host + " port=" + std::to_string(h.pg_port) +
                      " user=" + h.pg_user + " dbname=" + db.name()}) {
    auto pool = MakePool(conninfo);
    ASSERT_TRUE(pool);
    EXPECT_TRUE(pool->ping().ok()) << conninfo;
  }
}

TEST(DbPool, StatementsArePreparedOncePerConnection) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1});
  for (int i = 0; i < 3; ++i) {
    db::Result r = pool->exec(kSelectOne, {i});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.get_int(0, 0), i + 1);
  }
  constexpr db::Statement kPrepared{"test_prepared",
                                    "SELECT name || ':' || statement FROM pg_prepared_statements "
                                    "ORDER BY name"};
  db::Result r = pool->exec(kPrepared);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.rows(), 2);
  EXPECT_EQ(r.get(0, 0), "test_prepared:" + std::string(kPrepared.sql));
  EXPECT_EQ(r.get(1, 0), "test_select_one:SELECT $1::integer + 1");

  // A second text under a taken name is an error, not a silent mix-up.
  constexpr db::Statement kClash{"test_select_one", "SELECT 2"};
  db::Result clash = pool->exec(kClash);
  EXPECT_FALSE(clash.ok());
  EXPECT_EQ(pool->open_connections(), 1);
}

TEST(DbPool, ResultsCarryValuesNullsCountsAndSqlstate) {
  TestDatabase db;
  db.migrate();
  auto pool = MakePool(db.url());
  db::Result r = pool->exec({"test_values", "SELECT $1::text, $2::text, $3::bigint"},
                            {"a'b", nullptr, int64_t{-9007199254740993}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.get(0, 0), "a'b");
  EXPECT_TRUE(r.is_null(0, 1));
  EXPECT_EQ(r.get_int(0, 2), -9007199254740993);

  db::Result fk =
      pool->exec({"test_fk",
                  "INSERT INTO tasks (task_type, required_device, payload, payload_hash, "
                  "priority, max_attempts, target_worker_id) VALUES ('k', 'cpu', '{}', 'h', 0, "
                  "1, $1::uuid)"},
                 {"00000000-0000-4000-8000-000000000000"});
  EXPECT_FALSE(fk.ok());
  EXPECT_EQ(fk.sqlstate(), "23503");
  EXPECT_TRUE(fk.status().IsForeignKeyViolation());
  EXPECT_FALSE(fk.error().empty());

  db::Result upd = pool->exec({"test_update", "UPDATE tasks SET priority = 1"});
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd.affected(), 0);

  // NUL cannot be sent as a text parameter; it fails instead of being cut off.
  db::Result nul = pool->exec({"test_nul", "SELECT $1::text"}, {std::string("a\0b", 3)});
  EXPECT_FALSE(nul.ok());
  EXPECT_EQ(nul.sqlstate(), "22021");
}

// The pre-checks must match the server: refuse what it refuses, no more.
TEST(DbStorable, RefusesExactlyWhatJsonbRefuses) {
  TestDatabase db;
  auto pool = MakePool(db.url());
  const std::string zeros16383(16383, '0');
  struct Case {
    std::string json;
    bool storable;
  };
  const Case cases[] = {
      {"1e131071", true},
      {"1e131072", false},
      {"-99999e131067", true},
      {"99999e131068", false},
      {"0.001e131074", true},
      {"0.001e131075", false},
      {"1" + std::string(131071, '0'), true},
      {"1" + std::string(131072, '0'), false},
      {"1e-16383", true},
      {"1e-16384", false},
      {"1.5e-16382", true},
      {"1.50e-16382", false},  // trailing zeros count
      {"0." + zeros16383, true},
      {"0." + zeros16383 + "0", false},
      {"0e-16384", false},
      {"-0e-1000000", false},
      {"1e-1000000", false},
      {"0e1000000", true},
      {"0e1073741822", true},
      {"0e1073741823", false},
      {"0E+99999999999999999999", false},
      {"1e+0131071", true},
      {R"("a\u0000b")", false},
      {R"({"a\u0000":1})", false},
      {R"([{"k":["\u0000"]}])", false},
      {R"({"\u0001":"\u001f\u2028\ud800"})", true},
      {std::string(10000, '[') + std::string(10000, ']'), true},
  };
  for (const Case& c : cases) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(c.json).ok()) << c.json.substr(0, 40);
    EXPECT_EQ(db::jsonb_storable(doc.root()), c.storable) << c.json.substr(0, 40);
    std::string canonical;  // what the handlers store
    append_canonical(canonical, doc.root());
    db::Result server = pool->exec({"test_jsonb", "SELECT $1::jsonb IS NOT NULL"}, {canonical});
    EXPECT_EQ(server.ok(), c.storable) << c.json.substr(0, 40) << ": " << server.error();
  }
  EXPECT_TRUE(db::text_storable("a\xff"));
  EXPECT_FALSE(db::text_storable(std::string("a\0b", 3)));
}

TEST(DbPool, TransactionsCommitOrRollBack) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1});
  constexpr db::Statement kInsert{"test_insert_worker",
                                  "INSERT INTO workers (name, token_hash, status, cpu_cores, "
                                  "memory_bytes, gpu_vendor, gpu_model, gpu_vram_bytes, "
                                  "gpu_driver, cuda_version) VALUES ($1, $1, 'online', 1, 1, "
                                  "'', '', 0, '', '')"};
  {
    db::Transaction tx = pool->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx.exec(kInsert, {"dropped"}).ok());
  }  // rolled back here
  {
    db::Transaction tx = pool->begin();
    ASSERT_TRUE(tx.exec(kInsert, {"kept"}).ok());
    EXPECT_TRUE(tx.commit().ok());
    EXPECT_FALSE(tx.exec(kInsert, {"after commit"}).ok());
  }
  {
    // A failed statement dooms the transaction; COMMIT then reports it.
    db::Transaction tx = pool->begin();
    ASSERT_TRUE(tx.exec(kInsert, {"doomed"}).ok());
    EXPECT_FALSE(tx.exec(kInsert, {nullptr}).ok());
    EXPECT_FALSE(tx.commit().ok());
  }
  EXPECT_EQ(db.scalar("SELECT string_agg(name, ',') FROM workers"), "kept");
  // The one connection went back to the pool clean each time.
  EXPECT_EQ(pool->open_connections(), 1);
  EXPECT_TRUE(pool->exec(kSelectOne, {1}).ok());
}

TEST(DbPool, PipelineIsOneRoundTripWithAResultPerStatement) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1});
  constexpr db::Statement kInsert{"test_pipeline_insert",
                                  "INSERT INTO workers (name, token_hash, status, cpu_cores, "
                                  "memory_bytes, gpu_vendor, gpu_model, gpu_vram_bytes, "
                                  "gpu_driver, cuda_version) VALUES ($1, $1, 'online', 1, 1, "
                                  "'', '', 0, '', '') RETURNING name"};
  // The same steps, with the failing one (a NULL name) at each position.
  for (int failing = -1; failing < 3; ++failing) {
    db.exec("DELETE FROM workers");
    db::PooledConnection conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    db::Pipeline p;
    std::vector<size_t> steps{p.add(db::kBegin)};
    for (int i = 0; i < 3; ++i) {
      if (i == failing) {
        steps.push_back(p.add(kInsert, nullptr));
      } else {
        steps.push_back(p.add(kInsert, "w" + std::to_string(i)));
      }
    }
    steps.push_back(p.add(db::kCommit));
    const uint64_t before = db::roundTrips();
    std::vector<db::Result> r = conn->run(p);
    // Preparing the statement on first use travels with it.
    EXPECT_EQ(db::roundTrips() - before, 1u) << failing;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_TRUE(r[steps[0]].ok());
    for (int i = 0; i < 3; ++i) {
      const db::Result& ri = r[steps[1 + i]];
      if (failing < 0 || i < failing) {
        ASSERT_TRUE(ri.ok()) << failing << " " << i << " " << ri.error();
        EXPECT_EQ(ri.get(0, 0), "w" + std::to_string(i));
      } else if (i == failing) {
        EXPECT_EQ(ri.sqlstate(), "23502") << ri.error();  // the server's own error
      } else {
        EXPECT_FALSE(ri.ok()) << "ran after the failure";
        EXPECT_TRUE(ri.status().IsNotRun()) << ri.error();
      }
    }
    EXPECT_EQ(db::committed(r[steps[4]]), failing < 0) << failing;
    conn = db::PooledConnection();  // rolls back what failed; the connection stays usable
    EXPECT_EQ(db.scalar("SELECT count(*) FROM workers"), failing < 0 ? "3" : "0") << failing;
  }
  EXPECT_EQ(pool->open_connections(), 1);

  // Without BEGIN the statements are one implicit transaction; a parameter
  // that text cannot hold fails its step before anything is sent.
  db::PooledConnection conn = pool->acquire();
  db::Pipeline p;
  p.add(kInsert, "implicit");
  size_t bad = p.add(kInsert, std::string("a\0b", 3));
  std::vector<db::Result> r = conn->run(p);
  EXPECT_TRUE(r[0].ok());
  EXPECT_EQ(r[bad].sqlstate(), "22021");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers WHERE name = 'implicit'"), "1");
  EXPECT_TRUE(conn->exec(kSelectOne, {1}).ok());
}

// A statement whose preparation fails answers with the preparation's error;
// the steps after it did not run, and the replies stay in step: the
// connection goes back to the pool and serves the next caller.
TEST(DbPool, PipelineStepThatCannotBePreparedFailsWithItsOwnError) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1});
  constexpr db::Statement kBroken{"test_broken", "SELEC 1"};
  constexpr db::Statement kFresh{"test_fresh", "SELECT 2"};
  {
    db::PooledConnection conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    db::Pipeline p;
    const size_t first = p.add(kSelectOne, 1);
    const size_t broken = p.add(kBroken);
    const size_t after = p.add(kFresh);
    const size_t again = p.add(kSelectOne, 2);
    std::vector<db::Result> r = conn->run(p);
    EXPECT_TRUE(r[first].ok()) << r[first].error();
    EXPECT_EQ(r[broken].sqlstate(), "42601") << r[broken].error();
    EXPECT_FALSE(r[broken].status().IsNotRun());
    for (size_t i : {after, again}) EXPECT_TRUE(r[i].status().IsNotRun()) << i << r[i].error();
    EXPECT_TRUE(conn->healthy());
  }
  db::Result next = pool->exec(kFresh);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.get(0, 0), "2");
  EXPECT_EQ(pool->open_connections(), 1);
}

// The codes callers decide by, from the SQLSTATEs the server sends.
TEST(Status, CodesFollowTheSqlstate) {
  using Code = db::Status::Code;
  struct Case {
    std::string sqlstate;
    Code code;
  };
  const Case cases[] = {
      {"23503", Code::kForeignKeyViolation},
      {"55P03", Code::kTimedOut},  // lock_timeout
      {"57014", Code::kTimedOut},  // statement_timeout
      {"08006", Code::kUnavailable},
      {"08001", Code::kUnavailable},
      {"57P01", Code::kUnavailable},  // terminated by an administrator
      {"57P03", Code::kUnavailable},  // the server is starting up
      {"23505", Code::kError},
      {"23502", Code::kError},
      {"22021", Code::kError},
      {"55006", Code::kError},
      {"", Code::kError},
  };
  for (const Case& c : cases) {
    db::Status s = db::Status::FromSqlstate("what failed", c.sqlstate);
    EXPECT_FALSE(s.ok()) << c.sqlstate;
    EXPECT_EQ(s.code(), c.code) << c.sqlstate;
    EXPECT_EQ(s.IsForeignKeyViolation(), c.code == Code::kForeignKeyViolation) << c.sqlstate;
    EXPECT_EQ(s.IsTimedOut(), c.code == Code::kTimedOut) << c.sqlstate;
    EXPECT_EQ(s.IsUnavailable(), c.code == Code::kUnavailable) << c.sqlstate;
    EXPECT_FALSE(s.IsNotRun()) << c.sqlstate;
    EXPECT_EQ(s.message(), "what failed");
    EXPECT_EQ(s.sqlstate(), c.sqlstate);
  }
  EXPECT_TRUE(db::Status().ok());
  EXPECT_EQ(db::Status::Ok().code(), Code::kOk);
  EXPECT_EQ(db::Status::Error("x").code(), Code::kError);
  EXPECT_TRUE(db::Status::NotRun("x").IsNotRun());
  EXPECT_TRUE(db::Status::TimedOut("x").IsTimedOut());
  EXPECT_TRUE(db::Status::Unavailable("x").IsUnavailable());
  EXPECT_EQ(db::Status::TimedOut("x").message(), "x");
}

// A connection lost in use, with or without the server's goodbye, is
// unavailable, not some other error of the statement.
TEST(DbPool, ConnectionLostInUseIsUnavailable) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1});
  db::Transaction tx = pool->begin();
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  db::Result pid = tx.exec({"test_pid", "SELECT pg_backend_pid()"});
  ASSERT_TRUE(pid.ok()) << pid.error();
  const std::string backend(pid.get(0, 0));
  db.exec("SELECT pg_terminate_backend($1::integer)", {backend});
  const pid_t backend_pid = static_cast<pid_t>(std::stol(backend));
  ASSERT_TRUE(PollUntil([&] { return ::kill(backend_pid, 0) != 0 && errno == ESRCH; }, 5s));
  db::Result lost = tx.exec(kSelectOne, {1});
  EXPECT_FALSE(lost.ok());
  EXPECT_TRUE(lost.status().IsUnavailable()) << lost.sqlstate() << " " << lost.error();
}

TEST(DbPool, ScriptRunsAsOneImplicitTransaction) {
  TestDatabase db;
  auto pool = MakePool(db.url());
  db::Status bad = pool->exec_script("CREATE TABLE t1 (x int); SELECT 1/0;");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.sqlstate(), "22012");
  EXPECT_EQ(db.scalar("SELECT to_regclass('t1') IS NULL"), "t");

  EXPECT_TRUE(pool->exec_script(coordinator::kMigration).ok());
  EXPECT_TRUE(pool->exec_script(coordinator::kMigration).ok());  // idempotent
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = "
                      "'idx_tasks_idempotency_key'"),
            "1");
}

TEST(DbPool, BoundedAndSharedAcrossThreads) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 3, .acquire_timeout = 200ms});
  {
    db::PooledConnection a = pool->acquire(), b = pool->acquire(), c = pool->acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    db::PooledConnection d = pool->acquire();
    EXPECT_FALSE(d.ok());
    EXPECT_NE(d.status().message().find("timed out"), std::string::npos);
    EXPECT_TRUE(d.status().IsTimedOut());
  }
  // Eight threads share three connections (waiting as long as it takes).
  pool = MakePool(db.url(), {.max_connections = 3});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        db::Result r = pool->exec(kSelectOne, {i});
        if (!r.ok() || r.get_int(0, 0) != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->open_connections(), 3);
}

TEST(DbPool, GivenBackConnectionsGoToTheCallersInTheOrderTheyCame) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1, .acquire_timeout = 20s});
  auto held = std::make_unique<db::PooledConnection>(pool->acquire());
  ASSERT_TRUE(held->ok());
  std::mutex mu;
  std::vector<int> order;
  auto take = [&](int who) {
    db::PooledConnection conn = pool->acquire();
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(conn.ok() ? who : -who);
  };
  auto waitFor = [&](int n) {
    PollUntil([&] { return pool->waiting() >= n; }, 10s, 5ms);
    return pool->waiting() == n;
  };
  std::thread first(take, 1);
  EXPECT_TRUE(waitFor(1));
  std::thread second(take, 2);
  EXPECT_TRUE(waitFor(2));
  // Whoever asks right after the release queues behind the two, instead of
  // taking the connection before the woken caller can.
  held.reset();
  take(3);
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool->waiting(), 0);
  EXPECT_EQ(pool->open_connections(), 1);
}

TEST(DbPool, TimeAlreadySpentWaitingCountsAgainstTheFirstAcquire) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1, .acquire_timeout = 500ms});
  // Waited longer than the time-out elsewhere: refused although a
  // connection is free; the next call waits afresh.
  db::PooledConnection late = pool->acquire(std::chrono::steady_clock::now() - 600ms);
  EXPECT_FALSE(late.ok());
  EXPECT_NE(late.status().message().find("timed out"), std::string::npos);
  db::PooledConnection next = pool->acquire();
  EXPECT_TRUE(next.ok()) << next.status().message();
  // Some time left: served.
  next = db::PooledConnection();
  EXPECT_TRUE(pool->acquire(std::chrono::steady_clock::now() - 300ms).ok());
}

TEST(DbPool, BrokenConnectionIsReplaced) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1});
  db::Result pid = pool->exec({"test_pid", "SELECT pg_backend_pid()"});
  ASSERT_TRUE(pid.ok());
  std::string backend(pid.get(0, 0));
  db.exec("SELECT pg_terminate_backend($1::integer)", {backend});
  // Its socket is closed once the backend process is gone.
  const pid_t backend_pid = static_cast<pid_t>(std::stol(backend));
  ASSERT_TRUE(PollUntil([&] { return ::kill(backend_pid, 0) != 0 && errno == ESRCH; }, 5s));
  // The closed connection is noticed before use and replaced.
  db::Result r = pool->exec(kSelectOne, {1});
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(pool->open_connections(), 1);
}

TEST(DbPool, ServerDeadlinesFailTheStatementOnly) {
  TestDatabase db;
  db.exec("CREATE TABLE held (x integer)");
  db.exec("INSERT INTO held VALUES (1)");
  db::Status status;
  std::unique_ptr<db::Connection> other = db::Connection::Open(db.url(), &status);
  ASSERT_TRUE(other) << status.message();
  ASSERT_TRUE(other->exec_sql("BEGIN").ok());
  ASSERT_TRUE(other->exec_sql("SELECT x FROM held FOR UPDATE").ok());

  auto pool = MakePool(
      db.url(),
      {.max_connections = 1,
       .limits = {.lock = 200ms, .statement = 400ms, .idle_in_transaction = 300ms, .reply = 0ms}});
  struct Case {
    std::string sql;
    std::string sqlstate;
  };
  const Case cases[] = {
      {"UPDATE held SET x = 2", "55P03"},  // waits for the row lock
      {"SELECT pg_sleep(5)", "57014"},
  };
  for (const Case& c : cases) {
    db::PooledConnection conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    db::Result timed = conn->exec_script(c.sql);
    EXPECT_EQ(timed.sqlstate(), c.sqlstate) << c.sql << ": " << timed.error();
    EXPECT_TRUE(timed.status().IsTimedOut()) << c.sql;
    // The connection stays usable.
    EXPECT_TRUE(conn->exec(kSelectOne, {1}).ok()) << c.sql;
  }
  EXPECT_EQ(pool->open_connections(), 1);

  // A transaction left idle is ended by the server; the pool replaces its
  // connection.
  {
    db::Transaction tx = pool->begin();
    ASSERT_TRUE(tx.ok());
    db::Result pid = tx.exec({"test_pid", "SELECT pg_backend_pid()"});
    ASSERT_TRUE(pid.ok()) << pid.error();
    const std::string backend = std::to_string(*pid.get_int(0, 0));
    // The server ends the session after 300 ms idle.
    EXPECT_TRUE(PollUntil(
        [&] {
          return db.scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                           {backend}) == "0";
        },
        10s));
    EXPECT_FALSE(tx.exec(kSelectOne, {1}).ok());
  }
  EXPECT_EQ(pool->open_connections(), 0);

  // Start-up work runs free of the deadlines: it waits for the lock and
  // runs longer than a statement may. The deadlines hold again afterwards.
  db::Status startup = db::Status::Error("not run");
  std::thread script(
      [&] { startup = pool->exec_script("UPDATE held SET x = 3; SELECT pg_sleep(0.6)"); });
  EXPECT_TRUE(PollUntil(
      [&] {
        return db.scalar(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND wait_event_type = 'Lock'") == "1";
      },
      5s));
  // The time is the point: held longer than the lock deadline.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(other->exec_sql("COMMIT").ok());
  script.join();
  EXPECT_TRUE(startup.ok()) << startup.message();
  EXPECT_EQ(db.scalar("SELECT x FROM held"), "3");
  EXPECT_EQ(pool->exec({"test_sleep", "SELECT pg_sleep(0.6)"}).sqlstate(), "57014");
}

// A server that stops answering (here: its backend process is stopped) costs
// a request its reply deadline, not its thread; the pool gives the connection
// up and opens a fresh one.
TEST(DbPool, ServerThatStopsAnsweringIsGivenUp) {
  TestDatabase db;
  auto pool = MakePool(db.url(), {.max_connections = 1, .limits = {.reply = 300ms}});
  db::Result pid = pool->exec({"test_pid", "SELECT pg_backend_pid()"});
  ASSERT_TRUE(pid.ok()) << pid.error();
  const pid_t backend = static_cast<pid_t>(*pid.get_int(0, 0));
  ASSERT_EQ(kill(backend, SIGSTOP), 0) << std::strerror(errno);
  db::Result stalled = pool->exec(kSelectOne, {1});
  kill(backend, SIGCONT);
  EXPECT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();
  EXPECT_TRUE(stalled.status().IsTimedOut());
  EXPECT_EQ(pool->open_connections(), 0);

  db::Result fresh = pool->exec({"test_pid", "SELECT pg_backend_pid()"});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_NE(fresh.get_int(0, 0), backend);
}

// More heartbeats than the coordinator has handler threads and pooled
// connections, while another session holds `workers` locked: each fails
// within the deadlines with its own reply, and the next heartbeat after the
// lock is released succeeds.
TEST(StalledDatabase, RequestsFailWithinTheDeadlineAndRecoverAtOnce) {
  TestDatabase db;
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.start_for(db)) << coordinator.stderr_text();
  HttpClient api(coordinator.port());
  EnrolledWorker w = EnrollWorker(api, {"cpu", "sha256_batch"});
  const int requests = 4 * static_cast<int>(std::thread::hardware_concurrency()) + 24;

  const std::string auth_failed = "500 {\"error\":\"worker authentication failed\"}\n";
  const std::string failed = "500 {\"error\":\"heartbeat failed\"}\n";
  struct Case {
    std::string lock;
    std::set<std::string> replies;  // each seen at least once, no other
  };
  const Case cases[] = {
      // The token lookup passes; the heartbeat's update waits for the row
      // (heartbeat failed), or the lookup waits for a connection that those
      // hold (authentication failed).
      {"SELECT 1 FROM workers FOR UPDATE", {failed, auth_failed}},
      // Already the token lookup waits for the table.
      {"LOCK TABLE workers IN ACCESS EXCLUSIVE MODE", {auth_failed}},
  };
  for (const Case& c : cases) {
    db::Status status;
    std::unique_ptr<db::Connection> holder = db::Connection::Open(db.url(), &status);
    ASSERT_TRUE(holder) << status.message();
    ASSERT_TRUE(holder->exec_sql("BEGIN").ok());
    ASSERT_TRUE(holder->exec_sql(c.lock).ok());

    std::vector<HttpResponse> replies(static_cast<size_t>(requests));
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (HttpResponse& reply : replies) {
      threads.emplace_back([&] {
        reply = api.post("/v1/workers/heartbeat", "", w.token);
        ++done;
      });
    }
    // Without deadlines they would all wait for the lock; it is held far
    // longer than the deadlines add up to.
    PollUntil([&] { return done.load() >= requests; }, 25s, 50ms);
    const int before_release = done.load();
    ASSERT_TRUE(holder->exec_sql("ROLLBACK").ok());
    for (auto& t : threads) t.join();

    EXPECT_EQ(before_release, requests) << c.lock;
    std::set<std::string> seen;
    for (const HttpResponse& r : replies) seen.insert(std::to_string(r.status) + " " + r.body);
    EXPECT_EQ(seen, c.replies) << c.lock;

    HttpResponse after = api.post("/v1/workers/heartbeat", "", w.token);
    EXPECT_EQ(after.status, 200) << c.lock << " " << after.body;
  }
}

TEST(RedisClient, ReportsErrorsAndRecovers) {
  redis::Client unreachable("127.0.0.1:" + std::to_string(FreePort()), "");
  redis::Status st = unreachable.publish("vorn:tasks", "x");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(st.IsUnavailable()) << st.message();
  EXPECT_FALSE(st.message().empty());
  EXPECT_FALSE(redis::Client("no-port", "").publish("c", "m").ok());

  auto server = std::make_unique<RedisServer>();
  ASSERT_TRUE(server->ok());
  int port = server->port();
  redis::Client client(server->addr(), "");
  EXPECT_TRUE(client.publish("vorn:tasks", "1").ok());
  server->stop();
  EXPECT_FALSE(client.publish("vorn:tasks", "2").ok());
  server = std::make_unique<RedisServer>(port);
  ASSERT_TRUE(server->ok());
  RedisSubscriber sub(server->addr());
  EXPECT_TRUE(client.publish("vorn:tasks", "3").ok());
  EXPECT_EQ(sub.next(), "3");
}

TEST(RedisClient, ServerRestartBetweenPublishesIsInvisible) {
  auto server = std::make_unique<RedisServer>();
  ASSERT_TRUE(server->ok());
  int port = server->port();
  redis::Client client(server->addr(), "");
  ASSERT_TRUE(client.publish("c", "1").ok());
  server.reset();
  server = std::make_unique<RedisServer>(port);  // the old connection is now dead
  ASSERT_TRUE(server->ok());
  redis::Status second = client.publish("c", "2");
  EXPECT_TRUE(second.ok()) << second.message();
}

TEST(RedisClient, Password) {
  RedisServer server(0, "s3cret");
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(redis::Client(server.addr(), "s3cret").publish("c", "m").ok());
  redis::Status wrong = redis::Client(server.addr(), "nope").publish("c", "m");
  EXPECT_FALSE(wrong.ok());
  redis::Status none = redis::Client(server.addr(), "").publish("c", "m");
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.message().find("NOAUTH"), std::string::npos) << none.message();
  // An error reply is neither a time-out nor a missing connection.
  EXPECT_FALSE(none.IsTimedOut() || none.IsUnavailable());
}

TEST(RedisClient, SplitHostPort) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(redis::SplitHostPort("127.0.0.1:6379", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 6379);
  EXPECT_TRUE(redis::SplitHostPort("[::1]:7000", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_TRUE(redis::SplitHostPort(":6379", &host, &port));
  EXPECT_EQ(host, "localhost");
  for (const char* bad : {"localhost", "h:", "h:0", "h:65536", "h:12x", "::1:6379", "[::1:1"}) {
    EXPECT_FALSE(redis::SplitHostPort(bad, &host, &port)) << bad;
  }
}

}  // namespace
}  // namespace vorn::test
