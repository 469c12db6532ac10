// vorn-slots: how much faster a worker with several slots drains CPU-bound
// tasks than one with a single slot. Starts a private PostgreSQL and the
// coordinator on this machine, then, alternating, for each slot count:
// creates the batch of sha256_batch tasks, starts the real vorn-worker
// against it and measures from the start until the last task has been
// accepted (the coordinator recomputes every result on the same cores),
// then stops the worker.
//
//   vorn-slots                       # 32 tasks of 1,000,000 iterations, slots 1 and 8, 2 rounds
//   vorn-slots --tasks 16 --slots 1,4,8 --rounds 3
#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "services.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns -1 for a failed query, a row count other than one, or a null. A count(*) is never
// negative, so callers can take -1 as failure.
long long Scalar(db::Connection& conn, const std::string& sql) {
  db::Result r = conn.exec_sql(sql);
  return r.ok() && r.rows() == 1 ? r.get_int(0, 0).value_or(-1) : -1;
}

int Main(int argc, char** argv) {
  int tasks = 32;
  long long iterations = 1000000;
  int rounds = 2;
  std::vector<int> slot_counts = {1, 8};
  // The defaults are set before parsing, so an option replaces them only when it is given.
  std::string coordinator_bin = SelfDir() + "/vorn-coordinator";
  std::string worker_bin = SelfDir() + "/vorn-worker";
  std::string schema;
#ifdef VORN_SCHEMA_PATH
  schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"time for one worker to drain SHA-256 tasks, by its number of slots"};
  app.add_option("--tasks", tasks, "tasks per run");
  app.add_option("--iterations", iterations, "iterations of each task (at most 1000000)");
  app.add_option("--slots", slot_counts, "slot counts, run in turn each round")->delimiter(',');
  app.add_option("--rounds", rounds, "rounds over the slot counts");
  app.add_option("--coordinator-bin", coordinator_bin, "coordinator binary");
  app.add_option("--worker-bin", worker_bin, "worker binary");
  app.add_option("--schema", schema, "base schema script");
  CLI11_PARSE(app, argc, argv);

  // The order of declaration matters: objects are destroyed in reverse, so on an early return the
  // connection closes and the coordinator stops before the cluster they use is shut down and its
  // folder removed.
  PostgresServer pg;
  std::string error;
  // Default options mean a temporary folder and a server that is not durable. The second call runs
  // only if the first succeeded, so error holds the text of the step that failed.
  if (!pg.start({}, &error) || !pg.createDatabase("slots", schema, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  const int port = FreePort();
  const std::string api_token = "slots-api-token";
  const std::string enrollment_token = "slots-enrollment-token";
  CoordinatorProcess coordinator;
  if (!coordinator.start(coordinator_bin,
                         CoordinatorEnv(pg.url("slots"), port, api_token, enrollment_token), port,
                         pg.dir() + "/coordinator.log", &error)) {
    fprintf(stderr, "coordinator: %s\n", error.c_str());
    return 1;
  }
  db::Status st;
  auto conn = db::Connection::Open(pg.url("slots"), &st);
  if (!conn) {
    fprintf(stderr, "PostgreSQL connection failed\n");
    return 1;
  }

  printf("%d sha256_batch tasks of %lld iterations per run, %u CPUs\n\n", tasks, iterations,
         std::thread::hardware_concurrency());
  printf("| round | slots | seconds to drain | tasks/s |\n|---|---|---|---|\n");
  std::map<int, std::vector<double>> seconds;
  HttpConnection http(port, 60s);
  // The runs share one tasks table, so succeeded rows add up. With 32 tasks the first run waits
  // for a count of 32, the second for 64.
  long long done_before = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (int slots : slot_counts) {
      // The whole batch is queued before the worker starts, so creating the tasks is not part of
      // the measured time.
      for (int i = 0; i < tasks; ++i) {
        // Round, slot count and index make up the input, such as "slots 1-8-31". It holds only
        // letters, digits, spaces and dashes, so it can go into the JSON body without escaping.
        const std::string input = "slots " + std::to_string(round) + "-" + std::to_string(slots) +
                                  "-" + std::to_string(i);
        const std::string body = R"({"kind":"sha256_batch","payload":{"input":")" + input +
                                 R"(","iterations":)" + std::to_string(iterations) + "}}";
        HttpResponse r = http.post("/v1/tasks", body, {{"Authorization", "Bearer " + api_token}});
        if (r.status != 201) {
          fprintf(stderr, "task creation failed: %d %s\n", r.status, r.body.c_str());
          return 1;
        }
      }
      test::ChildProcess worker;
      test::ChildProcess::Options o;
      // Successive workers are given the same identity file. It lies in the cluster's temporary
      // folder and is removed with it.
      o.argv = {worker_bin,
                "--coordinator",
                "http://127.0.0.1:" + std::to_string(port),
                "--identity-file",
                pg.dir() + "/worker-identity.json",
                "--enrollment-token",
                enrollment_token,
                "--slots",
                std::to_string(slots)};
      o.out = test::ChildProcess::Output::kDevNull;
      o.err = test::ChildProcess::Output::kFile;
      o.err_file = pg.dir() + "/worker.log";
      // The clock starts before the process does, so the worker's start-up counts towards the
      // drain time.
      const Clock::time_point started = Clock::now();
      if (!worker.start(o, &error)) {
        fprintf(stderr, "worker: %s\n", error.c_str());
        return 1;
      }
      long long done = 0;
      // Polling every 10 ms makes the measured time late by about that much plus one query. A
      // failed query gives -1, which is below the target, so it enters the loop and is caught
      // there, as is a worker that has exited.
      while ((done = Scalar(*conn, "SELECT count(*) FROM tasks WHERE status = 'succeeded'")) <
             done_before + tasks) {
        if (done < 0 || !worker.running()) {
          fprintf(stderr, "the run failed (see %s/worker.log)\n", pg.dir().c_str());
          return 1;
        }
        std::this_thread::sleep_for(10ms);
      }
      const double s = std::chrono::duration<double>(Clock::now() - started).count();
      done_before = done;
      // The time is taken before this stop, so shutting down is not counted. The worker has to be
      // gone before the next batch is created, or it could take tasks meant for the next slot
      // count.
      worker.stop(SIGTERM, 30s);
      seconds[slots].push_back(s);
      printf("| %d | %d | %.2f | %.2f |\n", round, slots, s, tasks / s);
      // Shows each row as it is finished even when standard output is a pipe or a file.
      fflush(stdout);
    }
  }
  // A last check over all runs together; a failed query gives -1 and so also ends in an error.
  if (Scalar(*conn, "SELECT count(*) FROM tasks WHERE status <> 'succeeded'") != 0) {
    fprintf(stderr, "some tasks did not succeed\n");
    return 1;
  }
  // Takes the fastest round, the one least disturbed by other load on the machine. It needs at
  // least one time for the slot count, which a completed round provides.
  const auto best = [&](int slots) {
    return *std::min_element(seconds[slots].begin(), seconds[slots].end());
  };
  printf("\n| slots | best seconds | speed-up over %d slot(s) |\n|---|---|---|\n",
         slot_counts.front());
  for (int slots : slot_counts) {
    // The first slot count listed is the baseline: if it took 40 s and 8 slots took 8 s, the row
    // shows 5.00x, and the baseline's own row shows 1.00x.
    printf("| %d | %.2f | %.2fx |\n", slots, best(slots), best(slot_counts.front()) / best(slots));
  }
  // Stopped here while the database is still up; the cluster goes when pg leaves scope.
  coordinator.stop();
  return 0;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
