// vorn-big-tasks: coordinator memory under large tasks. Starts a private
// PostgreSQL, then for each coordinator binary (in turn, `--rounds` times) a
// fresh database and coordinator, enrols one worker, posts vector_add_f32
// tasks of `--length` elements (about 900 KB of JSON at 100,000) from one
// thread while the worker claims, computes and submits each, and prints the
// coordinator's resident set size after every `--every` completed tasks.
//
//   vorn-big-tasks                                   # the coordinator beside it, 200 tasks
//   vorn-big-tasks --coordinator-bin old/bin/vorn-coordinator
//                  --coordinator-bin new/bin/vorn-coordinator --rounds 2   # one command
//   vorn-big-tasks --env MALLOC_ARENA_MAX=2          # added to every coordinator's environment
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "services.h"
#include "vorn/json.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tracks how a coordinator's memory moves while large tasks pass through it. For each run, Run
// creates a new database and coordinator, then posts tasks from a second thread while its own
// thread acts as the worker and samples the resident size. The two threads share a stop flag and
// an error text, and the text is read only after the join. Main collects the RunResults and prints
// them side by side, one column per run, so that several binaries or repeats can be compared.
struct Settings {
  std::vector<std::string> coordinators;
  std::vector<std::string> env;
  int tasks = 200;
  int length = 100000;
  int every = 10;
  int rounds = 1;
  std::string schema;
};

// Integers from -499 to 499: two arrays of 100,000 fit the 1 MiB request
// limit (about 880 KB), and so do their sums in the worker's number form.
std::string TaskBody(int length, std::mt19937& rng) {
  // The generator is taken by reference and moves on with each call, so successive tasks get
  // different numbers.
  std::string body = R"({"kind":"vector_add_f32","required_device":"either","payload":{"a":[)";
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < length; ++k) {
      if (k) body += ',';
      // The remainder is 0 to 998, so subtracting 499 gives -499 to 499. The cast comes first
      // because rng() is unsigned.
      body += std::to_string(static_cast<int>(rng() % 999) - 499);
    }
    // The first pass closes "a" and opens "b"; the second closes the array, the payload and the
    // task.
    body += side == 0 ? R"(],"b":[)" : "]}}";
  }
  return body;
}

// A run that failed keeps what it had gathered so far. An empty error is what marks success.
struct RunResult {
  std::string coordinator;
  std::vector<long long> rss;  // after every `every` tasks; [0] before the first
  // Stays -1 if the run ends before the peak is read.
  long long peak = -1;
  double seconds = 0;
  std::string error;
};

RunResult Run(const Settings& s, const std::string& bin, const PostgresServer& pg, int run) {
  RunResult out;
  out.coordinator = bin;
  // The run number keeps database and log names apart, so no run sees another's tasks.
  const std::string name = "big_tasks_" + std::to_string(run);
  std::string error;
  if (!pg.createDatabase(name, s.schema, &error)) {
    out.error = "database: " + error;
    return out;
  }
  const int port = FreePort();
  std::map<std::string, std::string> env{{"DATABASE_URL", pg.url(name)},
                                         {"VORN_API_TOKEN", "big-api"},
                                         {"VORN_ENROLLMENT_TOKEN", "big-enroll"},
                                         {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
  // Applied after the defaults, so an entry can also replace one of them. The split is at the
  // first '=': "A=b=c" sets A to "b=c". An entry without '=' is ignored.
  for (const std::string& kv : s.env) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  CoordinatorProcess coordinator;
  if (!coordinator.start(bin, env, port, pg.dir() + "/" + name + ".log", &error)) {
    out.error = "coordinator: " + error;
    return out;
  }
  HttpConnection http(port, 60s);
  HttpResponse reg = http.post("/v1/workers/register",
                               R"({"name":"big","capabilities":["cpu","vector_add_f32"],)"
                               R"("cpu_cores":4,"memory_bytes":8589934592})",
                               {{"X-Enrollment-Token", "big-enroll"}});
  json::Document doc;
  // The body is parsed only after a 201, and the token is read below only if parsing succeeded.
  if (reg.status != 201 || !doc.Parse(reg.body).ok()) {
    out.error = "enrolment: " + std::to_string(reg.status) + " " + reg.body;
    return out;
  }
  const HttpHeaders auth{
      {"Authorization", "Bearer " + std::string(doc.root().find("token")->string_value())}};
  // The baseline, taken after enrolment and before the first task is posted.
  out.rss.push_back(RssBytes(coordinator.pid()));

  // Stops both sides: the poster sets it when a creation fails, and the worker loop's end sets it
  // to call the poster off.
  std::atomic<bool> failed{false};
  std::string poster_error;
  const auto start = Clock::now();
  // Uses its own connection, so a slow creation does not block claims. The seed is the same in
  // each run, so all coordinators receive the same bodies in the same order.
  std::thread poster([&] {
    HttpConnection client(port, 60s);
    std::mt19937 rng(12345);
    for (int i = 0; i < s.tasks && !failed.load(); ++i) {
      HttpResponse r =
          client.post("/v1/tasks", TaskBody(s.length, rng), {{"Authorization", "Bearer big-api"}});
      if (r.status != 201) {
        // Written before the flag is set and read only after the join, so the string needs no
        // lock.
        poster_error = "create: " + std::to_string(r.status) + " " + r.body.substr(0, 200);
        failed.store(true);
      }
    }
  });
  int done = 0;
  // Ends when all tasks are done, when the poster has failed, or after 600 seconds.
  while (done < s.tasks && !failed.load() && Clock::now() - start < 600s) {
    HttpResponse claim = http.get("/v1/worker/tasks/claim", auth);
    // Nothing to claim yet: the poster is still sending. The short sleep keeps the loop from
    // flooding the coordinator with requests.
    if (claim.status == 204) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    json::Document task;
    if (claim.status != 200 || !task.Parse(claim.body).ok()) {
      out.error = "claim: " + std::to_string(claim.status) + " " + claim.body.substr(0, 200);
      break;
    }
    const std::string id(task.root().find("task_id")->string_value());
    const std::string lease(task.root().find("lease_token")->string_value());
    // The lease token from the claim goes back with the result, which is computed from the claimed
    // task itself.
    HttpResponse r = http.post(
        "/v1/worker/tasks/" + id + "/result",
        R"({"lease_token":")" + lease + R"(","result":)" + CorrectResult(task.root()) + "}", auth);
    if (r.status != 200) {
      out.error = "result: " + std::to_string(r.status) + " " + r.body.substr(0, 200);
      break;
    }
    // Counts first and then samples, so with every = 10 the readings follow tasks 10, 20, 30, and
    // rss[k] belongs to 10 * k tasks.
    if (++done % s.every == 0) out.rss.push_back(RssBytes(coordinator.pid()));
  }
  // Without this, a loop that ended early would leave join waiting until the poster had sent all
  // its remaining tasks.
  failed.store(true);
  poster.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The worker's own error comes first, then the poster's. A run cut off by the time limit has
  // neither and is reported as, for instance, "only 120 done".
  if (out.error.empty() && !poster_error.empty()) out.error = poster_error;
  if (out.error.empty() && done < s.tasks) out.error = "only " + std::to_string(done) + " done";
  // Read while the process still exists, so it has to come before stop().
  out.peak = PeakRssBytes(coordinator.pid());
  coordinator.stop();
  return out;
}

int Main(int argc, char** argv) {
  Settings s;
#ifdef VORN_SCHEMA_PATH
  s.schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"Coordinator memory under large vector tasks"};
  app.add_option("--coordinator-bin", s.coordinators,
                 "coordinator binary; several are run in turn (default: the one beside this)");
  app.add_option("--env", s.env, "KEY=VALUE added to each coordinator's environment");
  app.add_option("--tasks", s.tasks, "tasks per run");
  app.add_option("--length", s.length, "elements of each vector");
  app.add_option("--every", s.every, "print the RSS after this many completed tasks");
  app.add_option("--rounds", s.rounds, "runs of each coordinator, alternating");
  app.add_option("--schema", s.schema, "base schema script");
  CLI11_PARSE(app, argc, argv);
  if (s.coordinators.empty()) s.coordinators.push_back(SelfDir() + "/vorn-coordinator");
  // Run takes a remainder by this value, so zero would be a division by zero.
  if (s.every < 1) s.every = 1;

  PostgresServer pg;
  std::string error;
  if (!pg.start({}, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  std::vector<RunResult> results;
  int run = 0;
  // Binaries are the inner loop, so two of them run as A, B, A, B, and slow drift of the machine
  // falls on both.
  for (int round = 0; round < s.rounds; ++round) {
    for (const std::string& bin : s.coordinators) {
      results.push_back(Run(s, bin, pg, run++));
      const RunResult& r = results.back();
      printf("round %d %s: %.1f s, RSS MiB after 0,%d,%d,...:", round + 1, bin.c_str(), r.seconds,
             s.every, 2 * s.every);
      for (long long b : r.rss) printf(" %.1f", b / 1048576.0);
      printf("; peak %.1f MiB%s%s\n", r.peak / 1048576.0, r.error.empty() ? "" : "; ",
             r.error.c_str());
      fflush(stdout);
    }
  }

  printf("\n%d tasks of %d elements per run\n| tasks done |", s.tasks, s.length);
  for (size_t i = 0; i < results.size(); ++i) printf(" run %zu RSS MiB |", i + 1);
  printf("\n|---|");
  for (size_t i = 0; i < results.size(); ++i) printf("---|");
  printf("\n");
  // A run that failed early has fewer samples. The table is as long as the longest run, and
  // shorter ones get blank cells.
  size_t rows = 0;
  for (const RunResult& r : results) rows = std::max(rows, r.rss.size());
  for (size_t k = 0; k < rows; ++k) {
    // Turns the sample index back into a task count: row 3 with every = 10 is 30 tasks.
    printf("| %zu |", k * static_cast<size_t>(s.every));
    for (const RunResult& r : results) {
      if (k < r.rss.size()) {
        printf(" %.1f |", r.rss[k] / 1048576.0);
      } else {
        printf(" |");
      }
    }
    printf("\n");
  }
  printf("| peak |");
  for (const RunResult& r : results) printf(" %.1f |", r.peak / 1048576.0);
  printf("\n");
  for (size_t i = 0; i < results.size(); ++i) {
    printf("run %zu: %s%s%s\n", i + 1, results[i].coordinator.c_str(),
           results[i].error.empty() ? "" : " FAILED: ", results[i].error.c_str());
  }
  // Checked last, so that one failed run still leaves the full table and only changes the exit
  // code.
  bool ok = true;
  for (const RunResult& r : results) ok = ok && r.error.empty();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
