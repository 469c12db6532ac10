// vorn-batch-create: task creation through "POST /v1/tasks/batch" against a
// kept-alive loop of single "POST /v1/tasks", in the same run. Starts a
// private PostgreSQL (durable commits unless --no-durable) and redis-server,
// one fresh database and coordinator, and then alternates, `--rounds` times:
// `--single` tasks posted one by one on one kept-alive connection, and
// `--batches` batches of `--batch-size` tasks on another. Every task is a
// "sha256_batch" of its own input. Prints tasks created per second of each
// phase, their medians and the ratio, and checks that the database holds
// every task with its event.
//
//   vorn-batch-create                                   # 3 rounds, 2000 single, 20 x 1000
//   vorn-batch-create --rounds 5 --no-redis
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "services.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Compares two ways of creating tasks by timing them in turn against one coordinator and one
// database. Main fills Settings from the command line, starts the servers and calls Singles and
// then Batches in each round. Both draw task numbers from one shared counter, which keeps the
// inputs distinct and ends up as the number of rows the database must hold. Each returns a Phase,
// and a non-empty error in either ends the run before any summary is printed.
struct Settings {
  std::string coordinator;
  int rounds = 3;
  int single = 2000;
  int batches = 20;
  int batchSize = 1000;
  int iterations = 1000;
  bool durable = true;
  bool redis = true;
  std::string schema;
};

// The number makes each input unique: 7 gives the input "bench-7". Both arguments are integers, so
// nothing needs JSON escaping.
std::string TaskJson(long long n, int iterations) {
  return R"({"kind":"sha256_batch","payload":{"input":"bench-)" + std::to_string(n) +
         R"(","iterations":)" + std::to_string(iterations) + "}}";
}

// Tasks per second over `count` creations, or the error.
struct Phase {
  // Stays 0 when the phase failed; read it only if error is empty.
  double rate = 0;
  std::string error;
};

// Sends each request only after the answer to the one before, so the rate is that of a single
// sequential client. The counter behind `next` moves on by s.single when the phase succeeds.
Phase Singles(int port, long long* next, const Settings& s) {
  HttpConnection http(port, 60s);
  const HttpHeaders auth{{"Authorization", "Bearer bench-api"}};
  const auto start = Clock::now();
  for (int i = 0; i < s.single; ++i) {
    HttpResponse r = http.post("/v1/tasks", TaskJson((*next)++, s.iterations), auth);
    // The first answer other than 201 gives up the phase, since a rate over partly refused tasks
    // would mean nothing. The body goes into the error text.
    if (r.status != 201) return {0, "single: " + std::to_string(r.status) + " " + r.body};
  }
  return {s.single / std::chrono::duration<double>(Clock::now() - start).count(), {}};
}

Phase Batches(int port, long long* next, const Settings& s) {
  HttpConnection http(port, 60s);
  const HttpHeaders auth{{"Authorization", "Bearer bench-api"}};
  // Bodies are built before the clock starts: the figure is the server's.
  std::vector<std::string> bodies;
  for (int b = 0; b < s.batches; ++b) {
    std::string body = "{\"tasks\":[";
    for (int i = 0; i < s.batchSize; ++i) {
      // A comma goes before each task but the first, which keeps the array valid JSON.
      if (i) body += ',';
      body += TaskJson((*next)++, s.iterations);
    }
    bodies.push_back(body + "]}");
  }
  // Matched as plain text, so it relies on the answer having no space after the colon.
  const std::string created = "\"status\":201";
  const auto start = Clock::now();
  for (const std::string& body : bodies) {
    HttpResponse r = http.post("/v1/tasks/batch", body, auth);
    // A 200 speaks for the batch as a whole; the tasks carry their own status in the body, which
    // is why they are counted below.
    if (r.status != 200) return {0, "batch: " + std::to_string(r.status) + " " + r.body};
    size_t n = 0;
    for (size_t at = r.body.find(created); at != std::string::npos;
         at = r.body.find(created, at + 1)) {
      ++n;
    }
    // One refused task is enough to fail the phase: 999 matches in a batch of 1000 give "999
    // created of 1000".
    if (n != static_cast<size_t>(s.batchSize)) {
      return {0, "batch: " + std::to_string(n) + " created of " + std::to_string(s.batchSize)};
    }
  }
  // The cast makes the product a double, so large settings cannot overflow int. The defaults, 20
  // batches of 1000, done in half a second would give 40,000 tasks per second.
  return {static_cast<double>(s.batches) * s.batchSize /
              std::chrono::duration<double>(Clock::now() - start).count(),
          {}};
}

int Main(int argc, char** argv) {
  Settings s;
#ifdef VORN_SCHEMA_PATH
  // Set before the options are parsed, so that --schema can replace it.
  s.schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"Task creation: batches against single requests"};
  app.add_option("--coordinator-bin", s.coordinator,
                 "coordinator binary (default: the one beside this)");
  app.add_option("--rounds", s.rounds, "alternations of the two phases");
  app.add_option("--single", s.single, "single creations per round");
  app.add_option("--batches", s.batches, "batches per round");
  app.add_option("--batch-size", s.batchSize, "tasks per batch (at most 1000)");
  app.add_option("--iterations", s.iterations, "iterations of every sha256_batch task");
  // The leading "!" makes CLI11 store false when the flag is given, so durable stays true without
  // it.
  app.add_flag("!--no-durable", s.durable, "fsync and synchronous commit off");
  app.add_flag("!--no-redis", s.redis, "run the coordinator without Redis");
  app.add_option("--schema", s.schema, "base schema script");
  // Returns from Main on --help or a bad option, before any server is started.
  CLI11_PARSE(app, argc, argv);
  if (s.coordinator.empty()) s.coordinator = SelfDir() + "/vorn-coordinator";

  // Declared ahead of redis and the coordinator, so it is destroyed after them; their log files
  // are placed in its directory.
  PostgresServer pg;
  std::string error;
  PostgresServer::Options pg_options;
  pg_options.durable = s.durable;
  if (!pg.start(pg_options, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  std::optional<RedisServer> redis;
  // With --no-redis the left side is false, so emplace does not run and the optional stays empty.
  // Later code tests the optional itself to see whether Redis is on.
  if (s.redis && !redis.emplace(RedisServer::Options{0, {}, pg.dir() + "/redis.log"}).ok()) {
    fprintf(stderr, "Redis: redis-server did not start or answer\n");
    return 1;
  }
  if (!pg.createDatabase("batch_create", s.schema, &error)) {
    fprintf(stderr, "database: %s\n", error.c_str());
    return 1;
  }
  const int port = FreePort();
  std::map<std::string, std::string> env =
      CoordinatorEnv(pg.url("batch_create"), port, "bench-api", "bench-enroll");
  // Added only when a Redis server was started here.
  if (redis) env["REDIS_ADDR"] = redis->addr();
  CoordinatorProcess coordinator;
  if (!coordinator.start(s.coordinator, env, port, pg.dir() + "/coordinator.log", &error)) {
    fprintf(stderr, "coordinator: %s\n", error.c_str());
    return 1;
  }
  printf("PostgreSQL %s, Redis %s; per round %d single creations and %d batches of %d\n",
         s.durable ? "durable" : "not durable", redis ? "on" : "off", s.single, s.batches,
         s.batchSize);

  // Lives across the rounds so that no input repeats. With the defaults a round takes 2,000 +
  // 20,000 numbers, and round 2 starts at 22,000.
  long long next = 0;
  std::vector<double> single, batch;
  for (int round = 1; round <= s.rounds; ++round) {
    Phase one = Singles(port, &next, s);
    Phase many = Batches(port, &next, s);
    // Both phases have run by now, so either or both errors can be set; an empty one prints as
    // nothing.
    if (!one.error.empty() || !many.error.empty()) {
      fprintf(stderr, "round %d: %s%s\n", round, one.error.c_str(), many.error.c_str());
      return 1;
    }
    single.push_back(one.rate);
    batch.push_back(many.rate);
    printf("round %d: single %.0f tasks/s, batch %.0f tasks/s (%.1fx)\n", round, one.rate,
           many.rate, many.rate / one.rate);
    fflush(stdout);
  }
  // Stopped before the count, so that the rows are read once the coordinator's work is over.
  coordinator.stop();

  // Every task stored once, each with its "created" event.
  db::Status st;
  std::unique_ptr<db::Connection> conn = db::Connection::Open(pg.url("batch_create"), &st);
  if (!conn) {
    fprintf(stderr, "check: %s\n", st.message().c_str());
    return 1;
  }
  // Joins both counts into one text value, to be compared with one string. Three rounds at the
  // defaults should give "66000 66000".
  static constexpr db::Statement kCheck{
      "",
      "SELECT (SELECT count(*) FROM tasks) || ' ' || "
      "(SELECT count(*) FROM task_events WHERE event_type = 'created')"};
  db::Result checked = conn->exec(kCheck);
  // A failed query puts its error text in place of the counts, so the comparison below fails and
  // prints it.
  const std::string counts = checked.ok() ? std::string(checked.get(0, 0)) : checked.error();
  const std::string want = std::to_string(next) + " " + std::to_string(next);
  if (counts != want) {
    fprintf(stderr, "check: tasks and events %s, expected %s\n", counts.c_str(), want.c_str());
    return 1;
  }
  const double p50single = Percentile(single, 0.5), p50batch = Percentile(batch, 0.5);
  printf("\n| route | tasks/s (median of %d) | runs |\n|---|---|---|\n", s.rounds);
  auto runs = [](const std::vector<double>& v) {
    std::string out;
    // The cast drops the fraction, so 1234.9 is listed as 1234.
    for (double x : v) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(x));
    return out;
  };
  printf("| POST /v1/tasks, one kept-alive connection | %.0f | %s |\n", p50single,
         runs(single).c_str());
  printf("| POST /v1/tasks/batch, %d per batch | %.0f | %s |\n", s.batchSize, p50batch,
         runs(batch).c_str());
  printf("\nbatch / single: %.1fx; %lld tasks stored, each with its event\n", p50batch / p50single,
         next);
  return 0;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
