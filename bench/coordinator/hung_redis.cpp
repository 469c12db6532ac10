// vorn-hung-redis: task creation latency while REDIS_ADDR points at a server
// that accepts connections and never answers. Starts a private PostgreSQL and
// the coordinator, then fires rounds of concurrent "POST /v1/tasks", each
// request on its own connection, and prints every round's latencies.
//
//   vorn-hung-redis                      # 3 rounds of 20 creations, 1.5 s apart
//   vorn-hung-redis --creations 17 --rounds 5 --pause-ms 0
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "services.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Returns 0 only when every creation of every round answered 201. Slow answers are reported but do
// not change the exit status; a failed setup returns 1.
int Main(int argc, char** argv) {
  int creations = 20;
  int rounds = 3;
  int pause_ms = 1500;
  std::string coordinator_bin = SelfDir() + "/vorn-coordinator";
  std::string schema;
#ifdef VORN_SCHEMA_PATH
  schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"task creation latency against a Redis that never answers"};
  app.add_option("--creations", creations, "concurrent creations per round");
  app.add_option("--rounds", rounds, "rounds");
  app.add_option("--pause-ms", pause_ms, "pause between rounds");
  app.add_option("--coordinator-bin", coordinator_bin, "coordinator binary");
  app.add_option("--schema", schema, "base schema script");
  CLI11_PARSE(app, argc, argv);

  PostgresServer pg;
  std::string error;
  // The database is created only once the server has started, and both steps report through the
  // same error string.
  if (!pg.start({}, &error) || !pg.createDatabase("hung_redis", schema, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  // Declared before the coordinator, so it is destroyed after it: the address in REDIS_ADDR keeps
  // its listener for the coordinator's whole life.
  SilentServer hung;
  if (!hung.ok()) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  const int port = FreePort();
  const std::string api_token = "hung-redis-api-token";
  std::map<std::string, std::string> env{
      {"DATABASE_URL", pg.url("hung_redis")},
      {"VORN_API_TOKEN", api_token},
      {"VORN_ENROLLMENT_TOKEN", "hung-redis-enrollment-token"},
      {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"REDIS_ADDR", "127.0.0.1:" + std::to_string(hung.port())}};
  CoordinatorProcess coordinator;
  const std::string log = pg.dir() + "/coordinator.log";
  if (!coordinator.start(coordinator_bin, env, port, log, &error)) {
    fprintf(stderr, "coordinator: %s\n", error.c_str());
    return 1;
  }

  const HttpHeaders headers{{"Authorization", "Bearer " + api_token},
                            {"Content-Type", "application/json"}};
  printf(
      "| round | 201 of %d | p50 ms | max ms | over 2 s | over 5 s |\n|---|---|---|---|---|---|\n",
      creations);
  double worst = 0;
  int answered = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // Each thread writes only the slot of its own index, and the vectors never grow, so no lock is
    // needed. They are read only after the joins.
    std::vector<double> ms(static_cast<size_t>(creations));
    std::vector<int> status(static_cast<size_t>(creations));
    std::vector<std::thread> threads;
    for (int i = 0; i < creations; ++i) {
      // The index is captured by value because the loop changes it while threads run. The rest can
      // be captured by reference, since the round joins its threads before those variables go
      // away.
      threads.emplace_back([&, i] {
        HttpConnection client(port, std::chrono::seconds(60));
        // Round and index make each input distinct: the fourth creation of the first round sends
        // "r0-3".
        const std::string body = R"({"kind":"sha256_batch","payload":{"input":"r)" +
                                 std::to_string(round) + "-" + std::to_string(i) +
                                 R"(","iterations":1}})";
        Clock::time_point t0 = Clock::now();
        HttpResponse r = client.post("/v1/tasks", body, headers);
        ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        status[i] = r.status;
      });
    }
    for (auto& t : threads) t.join();
    // Only the 201 answers are counted here, but the latencies below cover every request, whatever
    // its status.
    int ok = static_cast<int>(std::count(status.begin(), status.end(), 201));
    answered += ok;
    const double median = Percentile(ms, 0.5), slowest = Percentile(ms, 1.0);
    // The comparison is strict and the columns overlap: a creation of 6000 ms counts both as over
    // 2 s and as over 5 s, one of exactly 2000 ms as neither.
    auto over = [&](double limit) {
      return std::count_if(ms.begin(), ms.end(), [limit](double v) { return v > limit; });
    };
    printf("| %d | %d | %.0f | %.0f | %ld | %ld |\n", round + 1, ok, median, slowest, over(2000),
           over(5000));
    worst = std::max(worst, slowest);
  }
  coordinator.stop();
  printf("\nworst creation %.0f ms; %d of %d answered 201\n", worst, answered, creations * rounds);
  // With the defaults this needs 3 * 20 = 60 answers of 201.
  return answered == creations * rounds ? 0 : 1;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
