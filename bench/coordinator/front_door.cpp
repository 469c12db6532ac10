// vorn-front-door: whether one client can lock the others out (see
// bench/README.md). Starts a private PostgreSQL and the coordinator, then runs
// three phases of --seconds each: no attack; 1,030 idle keep-alive
// connections after one GET /healthz each; 1,100 long-poll claims with one
// worker token, re-issued on each answer. Throughout, four probes take turns,
// each on a fresh connection: GET /healthz (200), GET /v1/dashboard with the
// operator's token (200), another worker's heartbeat (200) and claim (204).
// Prints, per phase and probe, the share answered with that status and the
// latency percentiles, and the coordinator's peak resident memory per phase.
//
//   vorn-front-door                  # 30 s per phase
//   vorn-front-door --seconds 5
#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services.h"
#include "support/crowd.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The worker token of a new enrolment; empty on failure.
std::string Enroll(int port, const std::string& enrollment_token, const std::string& name) {
  // The name is placed in the JSON as it is, so it must hold no quotes or backslashes.
  HttpResponse r = test::HttpClient(port).request(
      "POST", "/v1/workers/register",
      R"({"name":")" + name + R"(","capabilities":["cpu","sha256_batch"]})",
      {{"X-Enrollment-Token", enrollment_token}, {"Content-Type", "application/json"}});
  const std::string key = "\"token\":\"";
  const size_t at = r.body.find(key);
  if (r.status != 201 || at == std::string::npos) return {};
  // Takes the text between the key and the next quote. In {"token":"abc"} the key is found at 1
  // and is 9 long, so the token starts at 10; its closing quote is at 13, and 13 - 1 - 9 gives the
  // length 3.
  return r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
}

// One kind of request with the status it normally gets. The senders capture Main's local variables
// by reference, so a Probe must not outlive them.
struct Probe {
  const char* name;
  std::function<HttpResponse()> send;
  int status;
};

// Sets up the servers and two workers once, then runs the phases in order on the same coordinator.
// In each phase a crowd may hold connections, a thread samples memory, and this thread sends the
// probes one after another. The results decide both the printed verdict and the exit code.
int Main(int argc, char** argv) {
  int seconds = 30;
  std::string coordinator_bin = SelfDir() + "/vorn-coordinator";
  std::string schema;
#ifdef VORN_SCHEMA_PATH
  schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"probes of the front door under one client's crowd of connections"};
  app.add_option("--seconds", seconds, "length of each phase");
  app.add_option("--coordinator-bin", coordinator_bin, "coordinator binary");
  app.add_option("--schema", schema, "base schema script");
  CLI11_PARSE(app, argc, argv);

  // Each connection of the crowd takes a descriptor here. The limit is raised before the servers
  // start because child processes inherit it.
  if (!test::RaiseDescriptorLimit(8192)) {
    fprintf(stderr, "the hard limit of open files is below 8192\n");
    return 1;
  }
  PostgresServer pg;
  std::string error;
  if (!pg.start({}, &error) || !pg.createDatabase("front_door", schema, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  const int port = FreePort();
  const std::string api_token = "front-door-api-token";
  const std::string enrollment_token = "front-door-enrollment-token";
  std::map<std::string, std::string> env{{"DATABASE_URL", pg.url("front_door")},
                                         {"VORN_API_TOKEN", api_token},
                                         {"VORN_ENROLLMENT_TOKEN", enrollment_token},
                                         {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
  CoordinatorProcess coordinator;
  if (!coordinator.start(coordinator_bin, env, port, pg.dir() + "/coordinator.log", &error)) {
    fprintf(stderr, "coordinator: %s\n", error.c_str());
    return 1;
  }
  // Two separate workers: the token of the first is used by the crowd, that of the second by the
  // heartbeat and claim probes. The probes thus show what happens to a worker that takes no part
  // in the load.
  const std::string attacker = Enroll(port, enrollment_token, "attacker");
  const std::string other = Enroll(port, enrollment_token, "other");
  if (attacker.empty() || other.empty()) {
    fprintf(stderr, "enrolment failed\n");
    return 1;
  }

  test::HttpClient api(port);
  const Probe probes[] = {
      {"GET /healthz", [&] { return api.get("/healthz"); }, 200},
      {"GET /v1/dashboard", [&] { return api.get("/v1/dashboard", api_token); }, 200},
      {"heartbeat (other worker)", [&] { return api.post("/v1/workers/heartbeat", "", other); },
       200},
      {"claim (other worker)", [&] { return api.get("/v1/worker/tasks/claim", other); }, 204},
  };
  // The phase with no connections is the baseline for the other two. The last field is handed to
  // the crowd and is true only for the claims, which are to be sent again after each answer.
  const struct {
    const char* name;
    int connections;
    std::string request;
    bool again;
  } phases[] = {
      {"no attack", 0, "", false},
      {"1,030 idle connections", 1030, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"1,100 held claims, one token", 1100,
       "GET /v1/worker/tasks/claim?wait=30 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
           attacker + "\r\n\r\n",
       true},
  };

  printf("| phase | probe | usual answer | p50 ms | p99 ms | coordinator peak RSS |\n");
  printf("|---|---|---|---|---|---|\n");
  // Can only go from true to false, so one miss in one phase decides the verdict.
  bool goal = true;
  for (const auto& phase : phases) {
    // Belongs to one pass of the loop, so it is destroyed before the next phase builds its own.
    std::unique_ptr<test::Crowd> crowd;
    if (phase.connections > 0) {
      crowd = std::make_unique<test::Crowd>(port, phase.connections, phase.request, phase.again);
      // Let the crowd take its places before sampling.
      for (auto until = Clock::now() + std::chrono::seconds(10);
           crowd->replies() < phase.connections && Clock::now() < until;) {
        // Claims sent with wait=30 may stay unanswered for longer than this loop lasts. The
        // ten-second limit then ends the wait, and sampling starts anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::atomic<bool> sampling{true};
    // Starts from a current reading, so each phase has a peak of its own instead of inheriting
    // that of an earlier phase.
    std::atomic<long long> peak{RssBytes(coordinator.pid())};
    std::thread rss([&] {
      while (sampling.load()) {
        // This thread is the only writer, so a separate load and store lose no update. Spikes that
        // fall between two samples, 100 ms apart, are not seen.
        peak.store(std::max(peak.load(), RssBytes(coordinator.pid())));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<std::vector<double>> ms(std::size(probes));
    std::vector<int> usual(std::size(probes));
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    // The deadline is checked between full rounds, so each probe gets the same number of samples.
    // A slow answer can make the phase run past its length.
    while (Clock::now() < until) {
      for (size_t i = 0; i < std::size(probes); ++i) {
        const auto start = Clock::now();
        HttpResponse r = probes[i].send();
        // Recorded for all answers, including those with an unusual status, so the percentiles
        // cover failures too.
        ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (r.status == probes[i].status) ++usual[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared before the join, or the sampling loop would not end. After the join the peak no
    // longer changes.
    sampling.store(false);
    rss.join();
    for (size_t i = 0; i < std::size(probes); ++i) {
      // In percent: 990 usual answers of 1000 are 99.0 and still meet the goal, while 989 miss it.
      const double share = 100.0 * usual[i] / static_cast<double>(ms[i].size());
      goal = goal && share >= 99.0;
      // The peak belongs to the phase and not to a probe, so only the first row of each phase
      // shows it.
      printf("| %s | %s | %d of %zu (%.1f %%) | %.1f | %.1f | %s |\n", phase.name, probes[i].name,
             usual[i], ms[i].size(), share, Percentile(ms[i], 0.5), Percentile(ms[i], 0.99),
             i == 0 ? (std::to_string(peak.load() / (1024 * 1024)) + " MiB").c_str() : "");
    }
    // The limit is strict: a peak of exactly 128 MiB misses the goal.
    goal = goal && peak.load() < 128LL * 1024 * 1024;
    fflush(stdout);
  }
  printf("\nCPUs: %u. Goal (every probe 99 %% usual, RSS under 128 MiB): %s\n",
         std::thread::hardware_concurrency(), goal ? "met" : "missed");
  coordinator.stop();
  // A missed goal gives exit code 1, the same as a failed start, so a script can test for it.
  return goal ? 0 : 1;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
