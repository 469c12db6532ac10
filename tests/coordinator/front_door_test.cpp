// The front door against the real coordinator: one client cannot lock the
// others out. Under a crowd of idle keep-alive connections, or of long-poll
// claims re-issued with one worker token, the health check, the operator's
// dashboard and another worker's heartbeat and claim keep their usual
// answers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "harness/test_support.h"
#include "support/crowd.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// The crowd's sockets, the probes' and the coordinator's own (it inherits
// this process's limit at start, and must raise it itself).
constexpr long kDescriptors = 4096;

TEST(FrontDoor, OneClientCannotLockTheOthersOut) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < static_cast<rlim_t>(kDescriptors)) {
    GTEST_SKIP() << "the hard limit of open files is below " << kDescriptors;
  }
  // The coordinator starts under the common soft limit of 1,024, which its
  // connection cap alone would pass.
  const rlim_t soft = lim.rlim_cur;
  lim.rlim_cur = std::min<rlim_t>(soft, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  TestDatabase db;
  CoordinatorProcess c;
  const bool started = c.start_for(db);
  lim.rlim_cur = soft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_TRUE(started) << c.stderr_text();
  ASSERT_TRUE(RaiseDescriptorLimit(kDescriptors));

  HttpClient api(c.port());
  const EnrolledWorker attacker = EnrollWorker(api, {"cpu", "sha256_batch"}, "attacker");
  const EnrolledWorker other = EnrollWorker(api, {"cpu", "sha256_batch"}, "other");

  const struct {
    const char* name;
    int connections;
    std::string request;
    bool again;
  } attacks[] = {
      {"idle keep-alive connections after one health check each", 1030,
       "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"long-poll claims of one worker, re-issued on each answer", 1100,
       "GET /v1/worker/tasks/claim?wait=30 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
           attacker.token + "\r\n\r\n",
       true},
  };
  struct Probe {
    const char* name;
    std::function<HttpResponse()> send;
    int status;
  };
  const Probe probes[] = {
      {"health check", [&] { return api.get("/healthz"); }, 200},
      {"dashboard", [&] { return api.get("/v1/dashboard", CoordinatorProcess::kApiToken); }, 200},
      {"heartbeat", [&] { return api.post("/v1/workers/heartbeat", "", other.token); }, 200},
      {"claim", [&] { return api.get("/v1/worker/tasks/claim", other.token); }, 204},
  };

  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Crowd crowd(c.port(), attack.connections, attack.request, attack.again);
    // Until every connection of the crowd has been answered or refused
    // once; a server that cannot take them all is shown by the probes.
    PollUntil([&] { return crowd.replies() >= attack.connections; }, 10s);
    int normal[std::size(probes)] = {}, total[std::size(probes)] = {};
    std::string odd[std::size(probes)];
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      for (size_t i = 0; i < std::size(probes); ++i) {
        HttpResponse r = probes[i].send();
        ++total[i];
        if (r.status == probes[i].status) {
          ++normal[i];
        } else if (odd[i].empty()) {
          odd[i] = std::to_string(r.status) + " " + r.body;
        }
      }
    }
    EXPECT_TRUE(crowd.ok());
    for (size_t i = 0; i < std::size(probes); ++i) {
      EXPECT_GE(normal[i] * 100, total[i] * 99)
          << probes[i].name << ": " << normal[i] << " of " << total[i]
          << " answered as usual; first other answer: " << odd[i];
    }
  }
}

}  // namespace
}  // namespace vorn::test
