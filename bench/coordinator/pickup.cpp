// vorn-pickup: how soon an idle worker picks up a new task, and what idle
// workers cost the database. Starts a private PostgreSQL and the coordinator,
// enrols N simulated workers that wait for work, once with long-poll claims
// ("?wait=25") and once polling every 2 seconds as a plain worker does, and
// for each:
//  - counts the statements PostgreSQL runs and the CPU time it and the
//    coordinator use while every worker idles for a while;
//  - creates tasks one at a time and measures from the creation's 201 to
//    the claim's 200 at the worker that got it.
//
//   vorn-pickup                       # 64 workers, 200 tasks, 30 s idle
//   vorn-pickup --workers 16 --tasks 50 --idle-seconds 5
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "services.h"
#include "vorn/json.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollWait = 2s;
constexpr int kLongPollSeconds = 25;

// Claims seen by the workers, by task id, and the time each arrived.
struct Claims {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> at;
};

struct Figures {
  long long idle_statements = 0;
  double idle_pg_cpu = 0;
  double idle_coord_cpu = 0;
  std::vector<double> pickup_ms;
};

long long StatementCalls(const std::string& url) {
  db::Status st;
  auto conn = db::Connection::Open(url, &st);
  if (!conn) return -1;
  db::Result r = conn->exec_sql(
      "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
      "WHERE query NOT LIKE '%pg_stat_statements%'");
  return r.ok() && r.rows() == 1 ? r.get_int(0, 0).value_or(-1) : -1;
}

void ResetStatements(const std::string& url) {
  db::Status st;
  if (auto conn = db::Connection::Open(url, &st)) {
    conn->exec_sql("SELECT pg_stat_statements_reset()");
  }
}

// One simulated worker: heartbeat, claim, and on a task post its correct
// result; between empty claims it waits 2 s unless it long-polls.
void Worker(int port, const std::string& token, bool long_poll, Clock::duration start_after,
            const std::atomic<bool>& stop, Claims& claims) {
  // Spread over one idle wait, as workers started at different times are:
  // started together, pollers would all claim at the same moments.
  std::this_thread::sleep_for(start_after);
  HttpConnection http(port, 60s);
  const HttpHeaders auth{{"Authorization", "Bearer " + token}};
  const std::string claim = long_poll
                                ? "/v1/worker/tasks/claim?wait=" + std::to_string(kLongPollSeconds)
                                : "/v1/worker/tasks/claim";
  while (!stop.load()) {
    http.post("/v1/workers/heartbeat", "", auth);
    HttpResponse r = http.get(claim, auth);
    if (r.status == 200) {
      const auto got = Clock::now();
      json::Document doc;
      if (!doc.Parse(r.body).ok()) continue;
      const std::string id(doc.root().find("task_id")->string_value());
      {
        std::lock_guard<std::mutex> lock(claims.mu);
        claims.at[id] = got;
      }
      claims.cv.notify_all();
      const std::string result = CorrectResult(doc.root());
      http.post("/v1/worker/tasks/" + id + "/result",
                R"({"lease_token":")" +
                    std::string(doc.root().find("lease_token")->string_value()) + R"(","result":)" +
                    result + "}",
                {auth[0], {"Content-Type", "application/json"}});
      continue;
    }
    if (!long_poll || r.status != 204) {
      for (auto until = Clock::now() + kPollWait; Clock::now() < until && !stop.load();) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
}

Figures Run(int port, const std::string& db_url, const std::string& api_token,
            const std::vector<std::string>& tokens, bool long_poll, int tasks, int idle_seconds,
            pid_t coord_pid, pid_t pg_pid) {
  Figures f;
  Claims claims;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (size_t i = 0; i < tokens.size(); ++i) {
    workers.emplace_back(
        Worker, port, tokens[i], long_poll,
        Clock::duration(kPollWait) * static_cast<long>(i) / static_cast<long>(tokens.size()),
        std::cref(stop), std::ref(claims));
  }
  // Let every worker reach its idle state before measuring it.
  std::this_thread::sleep_for(kPollWait + 3s);
  ResetStatements(db_url);
  const double pg0 = CpuSeconds(pg_pid, true);
  const double co0 = CpuSeconds(coord_pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  f.idle_pg_cpu = CpuSeconds(pg_pid, true) - pg0;
  f.idle_coord_cpu = CpuSeconds(coord_pid) - co0;
  f.idle_statements = StatementCalls(db_url);

  HttpConnection api(port, 60s);
  const HttpHeaders headers{{"Authorization", "Bearer " + api_token},
                            {"Content-Type", "application/json"}};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_ms(20, 120);
  for (int i = 0; i < tasks; ++i) {
    // Unrelated to any claim in flight: the workers have gone idle again.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    HttpResponse r = api.post("/v1/tasks",
                              R"({"kind":"sha256_batch","payload":{"input":"pickup-)" +
                                  std::to_string(i) + R"(","iterations":1}})",
                              headers);
    const auto created = Clock::now();
    json::Document doc;
    if (r.status != 201 || !doc.Parse(r.body).ok()) {
      fprintf(stderr, "creation failed: %d %s\n", r.status, r.body.c_str());
      break;
    }
    const std::string id(doc.root().find("task_id")->string_value());
    std::unique_lock<std::mutex> lock(claims.mu);
    if (!claims.cv.wait_for(lock, 10s, [&] { return claims.at.count(id) > 0; })) {
      fprintf(stderr, "task %s not claimed within 10 s\n", id.c_str());
      break;
    }
    f.pickup_ms.push_back(
        std::chrono::duration<double, std::milli>(claims.at[id] - created).count());
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  return f;
}

int Main(int argc, char** argv) {
  int n = 64;
  int tasks = 200;
  // One long-poll cycle (25 s) at least, so that each worker's heartbeat and
  // claim fall inside it once.
  int idle_seconds = 30;
  std::string coordinator_bin = SelfDir() + "/vorn-coordinator";
  std::string schema;
#ifdef VORN_SCHEMA_PATH
  schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"time from task creation to claim at idle, long-poll against polling"};
  app.add_option("--workers", n, "idle simulated workers");
  app.add_option("--tasks", tasks, "tasks created one at a time");
  app.add_option("--idle-seconds", idle_seconds, "idle window measured");
  app.add_option("--coordinator-bin", coordinator_bin, "coordinator binary");
  app.add_option("--schema", schema, "base schema script");
  CLI11_PARSE(app, argc, argv);

  PostgresServer pg;
  std::string error;
  if (!pg.start({}, &error) || !pg.createDatabase("pickup", schema, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  const int port = FreePort();
  const std::string api_token = "pickup-api-token";
  const std::string enrollment_token = "pickup-enrollment-token";
  std::map<std::string, std::string> env =
      CoordinatorEnv(pg.url("pickup"), port, api_token, enrollment_token);
  CoordinatorProcess coordinator;
  if (!coordinator.start(coordinator_bin, env, port, pg.dir() + "/coordinator.log", &error)) {
    fprintf(stderr, "coordinator: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::string> tokens;
  {
    HttpConnection http(port, 60s);
    for (int i = 0; i < n; ++i) {
      HttpResponse r = http.post("/v1/workers/register",
                                 R"({"name":"idle-)" + std::to_string(i) +
                                     R"(","capabilities":["cpu","sha256_batch"],)"
                                     R"("cpu_cores":4,"memory_bytes":8589934592})",
                                 {{"X-Enrollment-Token", enrollment_token}});
      json::Document doc;
      if (r.status != 201 || !doc.Parse(r.body).ok()) {
        fprintf(stderr, "enrolment failed: %d %s\n", r.status, r.body.c_str());
        return 1;
      }
      tokens.emplace_back(doc.root().find("token")->string_value());
    }
  }

  printf("%d idle workers, %d tasks created one at a time, %d s idle window\n\n", n, tasks,
         idle_seconds);
  printf(
      "| workers | idle statements | idle PostgreSQL CPU s | idle coordinator CPU s | pickup p50 "
      "ms | p99 ms | max ms |\n|---|---|---|---|---|---|---|\n");
  for (bool long_poll : {true, false}) {
    Figures f = Run(port, pg.url("pickup"), api_token, tokens, long_poll, tasks, idle_seconds,
                    coordinator.pid(), pg.pid());
    printf("| %s | %lld | %.2f | %.2f | %.1f | %.1f | %.1f |\n",
           long_poll ? "long-poll (wait=25)" : "polling every 2 s", f.idle_statements,
           f.idle_pg_cpu, f.idle_coord_cpu, Percentile(f.pickup_ms, 0.5),
           Percentile(f.pickup_ms, 0.99), Percentile(f.pickup_ms, 1.0));
    fflush(stdout);
  }
  coordinator.stop();
  return 0;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
