// "GET /metrics": the counters move with the changes that commit and only
// with them, requests are labelled by route pattern, the operator's token is
// required, scrapes answer while claims run, and the pool's figures.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "app/process_metrics.h"
#include "db/pool.h"
#include "support/net.h"
#include "vorn/build_info.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous bound for "did not hang"; never a speed measurement.
constexpr auto kHangBound = 60s;

// The value of `series` (name and labels exactly as exposed) in `text`;
// 0 when the series is absent, as Prometheus reads a counter not yet seen.
double Sample(const std::string& text, const std::string& series) {
  const std::string line = "\n" + series + " ";
  size_t at = ("\n" + text).find(line);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + series.size() + 1, nullptr);
}

std::string Kind(const std::string& name, const std::string& kind) {
  return name + "{kind=\"" + kind + "\"}";
}

class MetricsTest : public ApiTest {
 protected:
  void SetUp() override {
    // Nothing listens there, so every announcement fails.
    Start(
        {{"REDIS_ADDR", "127.0.0.1:" + std::to_string(FreePort())}, {"VORN_LEASE_SECONDS", "10"}});
  }
  std::string Scrape() {
    HttpResponse r = api->get("/metrics", kApi);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // Scrapes until `series` reads `want` or kHangBound has passed.
  std::string ScrapeUntil(const std::string& series, double want) {
    std::string text;
    PollUntil(
        [&] {
          text = Scrape();
          return Sample(text, series) == want;
        },
        kHangBound, 100ms);
    return text;
  }
  static std::string Digest(const std::string& input) {
    return "\"" + computeSHA256Batch(input, 1) + "\"";
  }
};

TEST_F(MetricsTest, CountersMoveOnlyWithCommittedChanges) {
  const std::string before = Scrape();
  EnrolledWorker w = Enroll();

  // A: accepted.
  const std::string a = NewShaTask("a");
  Claimed ca = ClaimOne(w);
  ASSERT_EQ(Submit(w, ca.task, ca.lease, Digest("a")).status, 200);
  // B: rejected and requeued, claimed again, then its last lease expires.
  NewShaTask("b", 1, R"(,"max_attempts":2)");
  Claimed cb = ClaimOne(w);
  HttpResponse rejected = Submit(w, cb.task, cb.lease, Digest("not b"));
  ASSERT_EQ(rejected.status, 422) << rejected.body;
  ClaimOne(w);
  // C: its first lease expires, so it is queued again.
  NewShaTask("c", 1, R"(,"max_attempts":2)");
  ClaimOne(w);
  db.exec(
      "UPDATE tasks SET lease_expires_at = now() - INTERVAL '1 second' "
      "WHERE status = 'running'");

  // Refused or replayed creations are no new tasks.
  ASSERT_EQ(PostTask(R"({"kind":"vector_add_f32","payload":{"a":[1],"b":[2]},)"
                     R"("idempotency_key":"k"})")
                .status,
            201);
  ASSERT_EQ(PostTask(R"({"kind":"vector_add_f32","payload":{"a":[1],"b":[2]},)"
                     R"("idempotency_key":"k"})")
                .status,
            200);
  ASSERT_EQ(PostTask(R"({"kind":"sha256_batch","payload":{}})").status, 400);
  ASSERT_EQ(api->request("DELETE", "/v1/tasks", "", {}).status, 405);

  const std::string after = ScrapeUntil(Kind("vorn_tasks_expired_total", "sha256_batch"), 2);
  struct Case {
    std::string series;
    double moved;
  };
  const std::string sha = "sha256_batch";
  const std::string vec = "vector_add_f32";
  const std::vector<Case> cases = {
      {Kind("vorn_tasks_created_total", sha), 3},
      {Kind("vorn_tasks_claimed_total", sha), 4},
      {Kind("vorn_tasks_succeeded_total", sha), 1},
      {Kind("vorn_tasks_rejected_total", sha), 1},
      {Kind("vorn_tasks_requeued_total", sha), 2},
      {Kind("vorn_tasks_failed_total", sha), 1},
      {Kind("vorn_tasks_expired_total", sha), 2},
      {Kind("vorn_tasks_created_total", vec), 1},
      {Kind("vorn_tasks_claimed_total", vec), 0},
      {Kind("vorn_verification_seconds_count", sha), 2},
      // Four creations and two requeues, each announced once.
      {"vorn_redis_announcement_failures_total", 6},
      {R"(vorn_http_request_duration_seconds_count{route="POST /v1/tasks",status="201"})", 4},
      {R"(vorn_http_request_duration_seconds_count{route="POST /v1/tasks",status="400"})", 1},
      {R"(vorn_http_request_duration_seconds_count{route="GET /v1/worker/tasks/claim",status="200"})",
       4},
      {R"(vorn_http_request_duration_seconds_count{route="POST /v1/worker/tasks/{id}/result",status="422"})",
       1},
      {R"(vorn_http_request_duration_seconds_count{route="unmatched",status="405"})", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sample(after, c.series) - Sample(before, c.series), c.moved) << c.series;
  }
  // Labels carry route patterns, never a path with an id in it.
  EXPECT_EQ(after.find(a), std::string::npos);

  // A creation and a claim (of C) whose commits fail move nothing.
  ASSERT_TRUE(db.connection().exec_script(FailOn("INSERT", "task_events", true)).ok());
  ASSERT_EQ(PostTask(R"({"kind":"sha256_batch","payload":{"input":"d","iterations":1}})").status,
            500);
  ASSERT_EQ(Claim(w).status, 500);
  const std::string failed = Scrape();
  for (const std::string& series :
       {Kind("vorn_tasks_created_total", sha), Kind("vorn_tasks_claimed_total", sha),
        std::string("vorn_redis_announcement_failures_total")}) {
    EXPECT_EQ(Sample(failed, series), Sample(after, series)) << series;
  }
}

// A lease handed back and a cancellation count once each; a repeated
// cancellation is no new one.
TEST_F(MetricsTest, ReleasesAndCancellationsAreCounted) {
  const std::string before = Scrape();
  EnrolledWorker w = Enroll();
  const std::string id = NewShaTask("r");
  Claimed c = ClaimOne(w);
  ASSERT_EQ(api->post("/v1/worker/tasks/" + id + "/release",
                      R"({"lease_token":")" + c.lease + "\"}", w.token)
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(api->post("/v1/tasks/" + id + "/cancel", "", kApi).status, 200);
  }
  const std::string after = Scrape();
  for (const char* name : {"vorn_tasks_released_total", "vorn_tasks_cancelled_total"}) {
    EXPECT_EQ(
        Sample(after, Kind(name, "sha256_batch")) - Sample(before, Kind(name, "sha256_batch")), 1)
        << name;
  }
}

// A long-poll claim is timed once, with the status it was finally answered.
TEST_F(MetricsTest, HeldClaimIsTimedWhenAnswered) {
  const std::string series =
      R"(vorn_http_request_duration_seconds_count{route="GET /v1/worker/tasks/claim",status="204"})";
  const std::string before = Scrape();
  EnrolledWorker w = Enroll();
  ASSERT_EQ(api->get("/v1/worker/tasks/claim?wait=1", w.token).status, 204);
  EXPECT_EQ(
      Sample(ScrapeUntil(series, Sample(before, series) + 1), series) - Sample(before, series), 1);
}

TEST_F(MetricsTest, GaugesShowQueuedAndRunningTasksAndWorkersOnline) {
  EnrolledWorker w = Enroll();
  NewShaTask("a");
  NewShaTask("b");
  ClaimOne(w);
  PostTask(R"({"kind":"vector_add_f32","payload":{"a":[1],"b":[2]}})");
  // Read from the database at most once a second: wait for a fresh reading.
  const std::string text = ScrapeUntil(Kind("vorn_tasks_queued", "vector_add_f32"), 1);
  EXPECT_EQ(Sample(text, Kind("vorn_tasks_queued", "sha256_batch")), 1);
  EXPECT_EQ(Sample(text, Kind("vorn_tasks_running", "sha256_batch")), 1);
  EXPECT_EQ(Sample(text, Kind("vorn_tasks_running", "vector_add_f32")), 0);
  EXPECT_EQ(Sample(text, "vorn_workers_online"), 1);
  EXPECT_NE(text.find("\nvorn_db_pool_connections_in_use "), std::string::npos);
  EXPECT_NE(text.find("\nvorn_db_pool_waits_total "), std::string::npos);
}

TEST_F(MetricsTest, OperatorTokenRequired) {
  EnrolledWorker w = Enroll();
  for (const std::string& token : {std::string(), w.token}) {
    HttpResponse r = api->get("/metrics", token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ErrorBody("unauthorized"));
  }
  HttpResponse ok = api->get("/metrics", kApi);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok.body.find("# TYPE vorn_tasks_created_total counter"), std::string::npos);
}

// Claims keep running until a scrape has seen every task claimed, and scrapes
// keep running until the claims have taken every task: neither stops the
// other.
TEST_F(MetricsTest, ScrapesAnswerWhileClaimsRun) {
  constexpr int kTasks = 120;
  constexpr int kWorkers = 4;
  for (int i = 0; i < kTasks; ++i) NewShaTask("t" + std::to_string(i));
  std::vector<EnrolledWorker> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(Enroll());

  const auto end = Clock::now() + kHangBound;
  std::atomic<int> claimed{0};
  std::atomic<bool> seen_all{false};
  std::atomic<int> bad_replies{0};
  std::vector<std::thread> claimers;
  for (const EnrolledWorker& w : workers) {
    claimers.emplace_back([&, w] {
      while (!seen_all && Clock::now() < end) {
        HttpResponse r = Claim(w);
        if (r.status == 200) {
          ++claimed;
        } else if (r.status != 204) {
          ++bad_replies;
        }
      }
    });
  }
  int scrapes = 0;
  double last = 0;
  bool monotonic = true;
  while (Clock::now() < end) {
    HttpResponse r = api->get("/metrics", kApi);
    if (r.status != 200) ++bad_replies;
    ++scrapes;
    double now = Sample(r.body, Kind("vorn_tasks_claimed_total", "sha256_batch"));
    monotonic = monotonic && now >= last;
    last = now;
    if (now == kTasks) break;
  }
  seen_all = true;
  for (std::thread& t : claimers) t.join();

  EXPECT_EQ(last, kTasks);
  EXPECT_EQ(claimed, kTasks);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(bad_replies, 0);
  EXPECT_GE(scrapes, 1);
}

std::string ReadProc(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build and the process's own figures, in the exposition format of the
// others; checked against what /proc shows the test about the same process.
TEST_F(MetricsTest, BuildInfoAndProcessFigures) {
  const std::string text = Scrape();
  EXPECT_NE(text.find("\n# HELP vorn_build_info "), std::string::npos);
  EXPECT_NE(
      text.find("\n# TYPE vorn_build_info gauge\nvorn_build_info{version=\"" VORN_PROJECT_VERSION
                "\",revision=\"" +
                std::string(build_revision()) + "\"} 1\n"),
      std::string::npos)
      << text;
  const std::vector<std::pair<std::string, std::string>> families = {
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& [name, type] : families) {
    EXPECT_NE(text.find("\n# HELP " + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find("\n# TYPE " + name + " " + type + "\n" + name + " "), std::string::npos)
        << name;
  }

  const std::string proc = "/proc/" + std::to_string(coordinator.pid());
  std::optional<coordinator::ProcStat> stat = coordinator::parseProcStat(
      ReadProc(proc + "/stat"), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(stat);
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double started = static_cast<double>(real.tv_sec - boot.tv_sec) + stat->startSinceBoot;
  EXPECT_NEAR(Sample(text, "process_start_time_seconds"), started, 2.0);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Sample(text, "process_virtual_memory_bytes"),
            Sample(text, "process_resident_memory_bytes"));
  EXPECT_GT(Sample(text, "process_cpu_seconds_total"), 0);
  EXPECT_LE(Sample(text, "process_cpu_seconds_total"), stat->cpuSeconds);
  // "Max open files  <soft>  <hard>  files" as the coordinator set it.
  const std::string limits = ReadProc(proc + "/limits");
  const size_t row = limits.find("Max open files");
  ASSERT_NE(row, std::string::npos);
  EXPECT_EQ(Sample(text, "process_max_fds"),
            std::strtod(limits.c_str() + row + std::string("Max open files").size(), nullptr));
  // The listener, the database connections, the log: a handful at least.
  EXPECT_GE(Sample(text, "process_open_fds"), 5);
  EXPECT_LT(Sample(text, "process_open_fds"), Sample(text, "process_max_fds"));
}

// The pool's figures, which a scrape reads without taking the pool's lock.
TEST(PoolFigures, InUseWaitingAndWaits) {
  TestDatabase db;
  std::string error;
  db::Pool::Options options;
  options.max_connections = 1;
  std::unique_ptr<db::Pool> pool = db::Pool::Create(db.url(), options, &error);
  ASSERT_TRUE(pool) << error;
  db::PooledConnection held = pool->acquire();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(pool->in_use(), 1);
  EXPECT_EQ(pool->waits(), 0u);

  std::thread waiter([&] {
    db::PooledConnection second = pool->acquire();
    EXPECT_TRUE(second.ok());
  });
  PollUntil([&] { return pool->waiting() != 0; }, kHangBound, 5ms);
  EXPECT_EQ(pool->waiting(), 1);
  EXPECT_EQ(pool->waits(), 1u);
  held = db::PooledConnection();
  waiter.join();
  EXPECT_EQ(pool->in_use(), 0);
  EXPECT_EQ(pool->waiting(), 0);
  EXPECT_EQ(pool->waits(), 1u);
}

// /proc/<pid>/stat lines: the command name may hold spaces and parentheses.
TEST(ProcStat, FieldsCountedFromTheLastParenthesis) {
  const std::string rest =
      " S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 9 0 4200 104857600 2048 18446744073709551615\n";
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"123 (vorn-coordinat)" + rest, true},
      {"123 (a) (b c) d)" + rest, true},
      {"123 (short) S 1 2 3", false},
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 abc 150 0 0 20 0 9 0 4200 104857600 2048 0", false},
      {"no parenthesis at all", false},
  };
  for (const Case& c : cases) {
    std::optional<coordinator::ProcStat> s = coordinator::parseProcStat(c.text, 100, 4096);
    ASSERT_EQ(s.has_value(), c.parses) << c.text;
    if (!s) continue;
    EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);  // (250 + 150) ticks at 100 a second
    EXPECT_DOUBLE_EQ(s->startSinceBoot, 42.0);
    EXPECT_DOUBLE_EQ(s->virtualBytes, 104857600.0);
    EXPECT_DOUBLE_EQ(s->residentBytes, 2048.0 * 4096);
  }
}

}  // namespace
}  // namespace vorn::test
