// The agent's loop in the real binary against a scripted coordinator: the
// order and spacing of its requests, its error lines, lease renewal and the
// exact bodies it sends.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "scripted_server.h"
#include "worker_process.h"

namespace vorn::worker::test {
namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
const std::string kTaskId = "5c3a2f10-8d44-4c55-9e66-777788889999";
const std::string kLease = "0f0e0d0c-0b0a-4090-8070-605040302010";

std::string json_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string claim_reply(uint64_t lease_seconds) {
  return json_reply(200, "OK",
                    R"({"task_id":")" + kTaskId +
                        R"(","kind":"vector_add_f32","payload":{"a":[1.25,-3.0],"b":[0.5,1.0]},)"
                        R"("payload_hash":"00","lease_token":")" +
                        kLease +
                        R"(","lease_expires_at":"2030-01-01T00:00:00Z",)"
                        R"("required_device":"gpu","lease_seconds":)" +
                        std::to_string(lease_seconds) + R"(,"attempt":3})");
}

// Counts requests by request line as they arrive, so that a test waits for
// the one it needs instead of sleeping.
class Arrivals {
 public:
  ScriptedServer::Replier counting(ScriptedServer::Replier replier) {
    return [this, replier = std::move(replier)](const ScriptedServer::Captured& r) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_[r.request_line()];
        ++total_;
      }
      changed_.notify_all();
      return replier(r);
    };
  }
  // Until `n` requests with `line` (any line when empty) have arrived.
  bool wait_for(int n, const std::string& line = "", std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit,
                             [&] { return (line.empty() ? total_ : counts_[line]) >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
  int total_ = 0;
};

class AgentLoop : public ::testing::Test {
 protected:
  WorkerProcess::Options options(const ScriptedServer& server,
                                 std::map<std::string, std::string> env = {}) {
    std::ofstream(dir_ / "id.json") << R"({"worker_id":"w-1","token":"tok-1"})";
    WorkerProcess::Options o;
    o.args = {"--coordinator",  server.url() + "/", "--identity-file",
              dir_ / "id.json", "--gpu-worker",     VORN_FAKE_RUNNER};
    o.env = {{"PATH", VORN_FAKES_DIR ":/usr/bin:/bin"}, {"FAKE_RUNNER_PROBE_OK", "1"}};
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  static std::vector<std::string> lines(const std::vector<ScriptedServer::Captured>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.request_line());
    return out;
  }

  TempDir dir_;
};

const std::string kHeartbeat = "POST /v1/workers/heartbeat HTTP/1.1";
// The agent long-polls; a coordinator that answers 204 at once gets the 2 s
// idle wait as before.
const std::string kClaim = "GET /v1/worker/tasks/claim?wait=25 HTTP/1.1";
const std::string kPlainClaim = "GET /v1/worker/tasks/claim HTTP/1.1";
const std::string kRenew = "POST /v1/worker/tasks/" + kTaskId + "/lease HTTP/1.1";
const std::string kResult = "POST /v1/worker/tasks/" + kTaskId + "/result HTTP/1.1";

TEST_F(AgentLoop, IdleAgentHeartbeatsClaimsAndWaitsTwoSeconds) {
  Arrivals arrivals;
  ScriptedServer server(arrivals.counting([](const ScriptedServer::Captured& r) {
    return r.request_line() == kClaim ? kNoContent : kOk;
  }));
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server)));
  ASSERT_TRUE(w.wait_out("Worker ID: w-1\nConnected to VORN\n"));
  ASSERT_TRUE(arrivals.wait_for(5));
  w.kill();
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].request_line(), i % 2 == 0 ? kHeartbeat : kClaim) << i;
    EXPECT_NE(reqs[i].head.find("Authorization: Bearer tok-1\r\n"), std::string::npos);
    if (i % 2 == 0 && i > 0) {
      EXPECT_GE(reqs[i].at - reqs[i - 1].at, 1900ms) << i;
    }
  }
  EXPECT_EQ(w.err(), "");
}

// A coordinator that refuses the wait parameter gets plain claims from then
// on, with the idle wait between them and no error printed.
TEST_F(AgentLoop, RefusedWaitFallsBackToPlainClaims) {
  Arrivals arrivals;
  ScriptedServer server(arrivals.counting([](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) {
      return json_reply(400, "Bad Request", R"({"error":"unknown parameter"})");
    }
    return r.request_line() == kPlainClaim ? kNoContent : kOk;
  }));
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server)));
  ASSERT_TRUE(w.wait_out("Connected to VORN\n"));
  ASSERT_TRUE(arrivals.wait_for(6));
  w.kill();
  const std::vector<std::string> seen = lines(server.requests());
  ASSERT_GE(seen.size(), 6u);
  const std::vector<std::string> expected{kHeartbeat,  kClaim,     kHeartbeat,
                                          kPlainClaim, kHeartbeat, kPlainClaim};
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6), expected);
  auto reqs = server.requests();
  EXPECT_GE(reqs[4].at - reqs[3].at, 1900ms);
  EXPECT_EQ(w.err(), "");
}

TEST_F(AgentLoop, FailingHeartbeatWaitsFiveSecondsWithoutClaiming) {
  ScriptedServer server(
      json_reply(500, "Internal Server Error", R"({"error":"heartbeat failed"})"));
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server)));
  const std::string line =
      "Heartbeat error: HTTP status server error (500 Internal Server "
      "Error) for url (" +
      server.url("/v1/workers/heartbeat") + ")\n";
  ASSERT_TRUE(w.wait_err(line + line, 15s)) << w.err();
  w.kill();
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.request_line(), kHeartbeat);
  EXPECT_GE(reqs[1].at - reqs[0].at, 4900ms);
}

TEST_F(AgentLoop, RedirectedClaimIsDecodedAndFails) {
  Arrivals arrivals;
  ScriptedServer server(arrivals.counting([](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) {
      return std::string("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved");
    }
    return std::string(
        "HTTP/1.1 301 Moved Permanently\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n");
  }));
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server)));
  ASSERT_TRUE(w.wait_err("Task claim error: ", 10s)) << w.err();
  ASSERT_TRUE(arrivals.wait_for(3));
  w.kill();
  // A redirect to the heartbeat counts as success; the claim that follows
  // fails, and the next heartbeat comes five seconds later.
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(lines(reqs)[0], kHeartbeat);
  EXPECT_EQ(lines(reqs)[1], kClaim);
  EXPECT_EQ(lines(reqs)[2], kHeartbeat);
  EXPECT_GE(reqs[2].at - reqs[1].at, 4900ms);
  EXPECT_EQ(w.err().find("Heartbeat error"), std::string::npos);
}

TEST_F(AgentLoop, ShortLeaseIsRenewedEverySecondAndTheResultPosted) {
  std::atomic<int> claims{0};
  ScriptedServer server([&claims](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(2) : kNoContent;
    if (r.request_line() == kResult) {
      return json_reply(200, "OK", R"({"result_hash":"ab","status":"verified"})");
    }
    return kOk;
  });
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "3500"}})));
  ASSERT_TRUE(w.wait_out("Task verified: " + kTaskId + "\n", 20s)) << w.out() << w.err();
  w.kill();
  EXPECT_NE(w.out().find("Received task: " + kTaskId + " attempt 3\n"), std::string::npos);

  auto reqs = server.requests();
  std::vector<std::string> seen = lines(reqs);
  auto claim_at = std::find(seen.begin(), seen.end(), kClaim) - seen.begin();
  auto result_at = std::find(seen.begin(), seen.end(), kResult) - seen.begin();
  ASSERT_LT(result_at, static_cast<long>(seen.size()));
  // Between claim and result: heartbeat + renewal pairs, one per second.
  int renewals = 0;
  for (long i = claim_at + 1; i < result_at; i += 2) {
    EXPECT_EQ(seen[i], kHeartbeat) << i;
    EXPECT_EQ(seen[i + 1], kRenew) << i;
    EXPECT_EQ(reqs[i + 1].body, R"({"lease_token":")" + kLease + R"("})");
    EXPECT_NE(reqs[i + 1].head.find("Content-Type: application/json\r\n"), std::string::npos);
    ++renewals;
  }
  EXPECT_GE(renewals, 2);
  EXPECT_LE(renewals, 4);
  EXPECT_EQ(reqs[result_at].body, R"({"lease_token":")" + kLease + R"(","result":[1.75,-2.0]})");
  EXPECT_EQ(w.err(), "");
}

TEST_F(AgentLoop, TicksMissedDuringASlowTickAreCaughtUpAtOnce) {
  // Period 1 s. The first tick's heartbeat takes 2.2 s, so the ticks due at 2 s
  // and 3 s are late: both follow at once, then the rhythm resumes at 4 s.
  std::atomic<int> claims{0};
  std::atomic<bool> slowed{false};
  ScriptedServer server([&](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(3) : kNoContent;
    if (r.request_line() == kHeartbeat && claims > 0 && !slowed.exchange(true)) {
      std::this_thread::sleep_for(2200ms);
    }
    if (r.request_line() == kResult) return json_reply(200, "OK", R"({"status":"verified"})");
    return kOk;
  });
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "4600"}})));
  ASSERT_TRUE(w.wait_out("Task verified: " + kTaskId + "\n", 20s)) << w.out() << w.err();
  w.kill();
  std::vector<ScriptedServer::Captured> renewals;
  for (const auto& r : server.requests()) {
    if (r.request_line() == kRenew) renewals.push_back(r);
  }
  ASSERT_GE(renewals.size(), 4u);
  EXPECT_LT(renewals[1].at - renewals[0].at, 400ms);
  EXPECT_LT(renewals[2].at - renewals[0].at, 400ms);
  EXPECT_GE(renewals[3].at - renewals[2].at, 400ms);
  EXPECT_EQ(w.err(), "");
}

TEST_F(AgentLoop, FailedHeartbeatDuringATaskStillRenewsTheLease) {
  // Heartbeats fail only while the task runs.
  std::atomic<int> claims{0};
  std::atomic<bool> posted{false};
  ScriptedServer server([&](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(2) : kNoContent;
    if (r.request_line() == kHeartbeat && claims == 1 && !posted) {
      return json_reply(500, "Internal Server Error", R"({"error":"x"})");
    }
    if (r.request_line() == kResult) {
      posted = true;
      return json_reply(200, "OK", R"({"status":"verified"})");
    }
    return kOk;
  });
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "2500"}})));
  ASSERT_TRUE(w.wait_out("Task verified: " + kTaskId + "\n", 20s)) << w.out() << w.err();
  w.kill();
  const std::string line =
      "Heartbeat renewal failed: HTTP status server error (500 Internal Server Error) for url (" +
      server.url("/v1/workers/heartbeat") + ")\n";
  // Every tick: the failed heartbeat, its line, and the renewal all the same.
  std::vector<std::string> seen = lines(server.requests());
  const long renewals = std::count(seen.begin(), seen.end(), kRenew);
  EXPECT_GE(renewals, 2);
  std::string expected;
  for (long i = 0; i < renewals; ++i) expected += line;
  EXPECT_EQ(w.err(), expected);
  for (size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] == kRenew) {
      EXPECT_EQ(seen[i - 1], kHeartbeat) << i;
    }
  }
}

TEST_F(AgentLoop, RefusedRenewalStopsRenewingAndDiscardsTheResult) {
  std::atomic<int> claims{0};
  ScriptedServer server([&claims](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(2) : kNoContent;
    if (r.request_line() == kRenew) {
      return json_reply(409, "Conflict", R"({"error":"lease expired or invalid"})");
    }
    return kOk;
  });
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "3500"}})));
  ASSERT_TRUE(w.wait_err("Task processing error: Lease lost; result discarded\n", 20s))
      << w.out() << w.err();
  w.kill();
  std::vector<std::string> seen = lines(server.requests());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kRenew), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kResult), 0);
  // Heartbeats went on every second while the runner worked.
  auto renew_at = std::find(seen.begin(), seen.end(), kRenew);
  EXPECT_GE(std::count(renew_at, seen.end(), kHeartbeat), 2);
  EXPECT_EQ(w.err(), "Task processing error: Lease lost; result discarded\n");
}

TEST_F(AgentLoop, UnreachableRenewalIsReportedAndTheLeaseCountedLost) {
  // Heartbeats and the claim answer; renewals get no reply within 5 seconds.
  std::atomic<int> claims{0};
  ScriptedServer server([&claims](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(2) : kNoContent;
    if (r.request_line() == kRenew) std::this_thread::sleep_for(6s);
    return kOk;
  });
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "1500"}})));
  ASSERT_TRUE(w.wait_err("Task processing error: Lease lost; result discarded\n", 30s)) << w.err();
  w.kill();
  EXPECT_EQ(w.err().rfind("Lease renewal error: error sending request for url (" +
                              server.url("/v1/worker/tasks/" + kTaskId + "/lease") + "): ",
                          0),
            0u)
      << w.err();
}

// Answers a request for `path` with each of `failures` in turn (an empty one
// drops the connection), then with `success`.
class Flaky {
 public:
  Flaky(std::vector<std::string> failures, std::string success)
      : failures_(std::move(failures)), success_(std::move(success)) {}
  std::string next() {
    const size_t n = calls_++;
    return n < failures_.size() ? failures_[n] : success_;
  }

 private:
  std::vector<std::string> failures_;
  std::string success_;
  std::atomic<size_t> calls_{0};
};

const std::string kUnavailable =
    json_reply(503, "Service Unavailable", R"({"error":"database error"})");
const std::string kDrop;

TEST_F(AgentLoop, ShortOutageIsRiddenOutAndTheResultPostedOnce) {
  // Lease 9 s, renewed every 3 s; the runner needs 5 s. Renewals and result
  // posts fail a few times (503, dropped connections) before they are taken.
  std::atomic<int> claims{0};
  Flaky renewals({kUnavailable, kDrop, kDrop}, kOk);
  Flaky results({kUnavailable, kDrop, kDrop},
                json_reply(200, "OK", R"({"result_hash":"ab","status":"verified"})"));
  Arrivals arrivals;
  ScriptedServer server(arrivals.counting([&](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(9) : kNoContent;
    if (r.request_line() == kRenew) return renewals.next();
    if (r.request_line() == kResult) return results.next();
    return kOk;
  }));
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "5000"}})));
  ASSERT_TRUE(w.wait_out("Task verified: " + kTaskId + "\n", 30s)) << w.out() << w.err();
  // The next claim comes only once the task is done with.
  ASSERT_TRUE(arrivals.wait_for(2, kClaim));
  w.kill();

  std::vector<std::string> seen = lines(server.requests());
  EXPECT_GE(std::count(seen.begin(), seen.end(), kRenew), 3);
  // Three failed posts and the accepted one; nothing is posted after it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kResult), 4);
  // Only the dropped renewals show; the refusal by status is silent.
  const std::string renewal_error = "Lease renewal error: error sending request for url (" +
                                    server.url("/v1/worker/tasks/" + kTaskId + "/lease") + "): ";
  std::istringstream err(w.err());
  int error_lines = 0;
  for (std::string line; std::getline(err, line); ++error_lines) {
    EXPECT_EQ(line.rfind(renewal_error, 0), 0u) << line;
  }
  EXPECT_GE(error_lines, 1);
}

TEST_F(AgentLoop, LeaseEndPassingWithoutAnAnswerLosesIt) {
  // Lease 3 s, renewed every second; every renewal gets 503 and the runner
  // needs 4.5 s. Failed renewals are retried, but none goes out after the
  // lease end, and the result is discarded.
  std::atomic<int> claims{0};
  ScriptedServer server([&claims](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(3) : kNoContent;
    if (r.request_line() == kRenew) return kUnavailable;
    return kOk;
  });
  WorkerProcess w;
  ASSERT_TRUE(w.start(options(server, {{"FAKE_RUNNER_DELAY_MS", "4500"}})));
  ASSERT_TRUE(w.wait_err("Task processing error: Lease lost; result discarded\n", 20s))
      << w.out() << w.err();
  w.kill();
  EXPECT_EQ(w.err(), "Task processing error: Lease lost; result discarded\n");
  auto reqs = server.requests();
  std::vector<std::string> seen = lines(reqs);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kResult), 0);
  const auto claimed = std::find(seen.begin(), seen.end(), kClaim) - seen.begin();
  int renewals = 0;
  for (const auto& r : reqs) {
    if (r.request_line() != kRenew) continue;
    ++renewals;
    EXPECT_LT(r.at - reqs[claimed].at, 3s + 200ms);  // the lease end, plus delivery
  }
  EXPECT_GE(renewals, 3);
}

TEST_F(AgentLoop, RefusedResultIsNotPostedAgain) {
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c : {Case{409, "Conflict"}, Case{422, "Unprocessable Entity"}}) {
    std::atomic<int> claims{0};
    Arrivals arrivals;
    ScriptedServer server(arrivals.counting([&](const ScriptedServer::Captured& r) {
      if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(60) : kNoContent;
      if (r.request_line() == kResult) return json_reply(c.status, c.reason, R"({"x":1})");
      return kOk;
    }));
    WorkerProcess w;
    ASSERT_TRUE(w.start(options(server)));
    const std::string line = "Task processing error: HTTP status client error (" +
                             std::to_string(c.status) + " " + c.reason + ") for url (" +
                             server.url("/v1/worker/tasks/" + kTaskId + "/result") + ")\n";
    ASSERT_TRUE(w.wait_err(line, 20s)) << w.err();
    // The next claim comes only once the task has been given up.
    ASSERT_TRUE(arrivals.wait_for(2, kClaim));
    w.kill();
    EXPECT_EQ(w.err(), line);
    std::vector<std::string> seen = lines(server.requests());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kResult), 1) << c.status;
  }
}

TEST_F(AgentLoop, CoordinatorAndRunnerTextIsEscapedOnTheTerminal) {
  // The identity's worker id, a claim with an escape sequence for a task id,
  // then a GPU task whose runner writes escape sequences to standard error.
  const std::string bad_id = "5c3a2f10-8d44-4c55-9e66-\\u001b]0;x\\u0007";
  std::atomic<int> claims{0};
  ScriptedServer server([&](const ScriptedServer::Captured& r) {
    if (r.request_line() != kClaim) return kOk;
    const int n = claims++;
    if (n == 0) {
      std::string reply = claim_reply(60);
      reply.replace(reply.find(kTaskId), kTaskId.size(), bad_id);
      // Keep the announced length right.
      const size_t grown = bad_id.size() - kTaskId.size();
      const size_t at = reply.find("Content-Length: ") + 16;
      const size_t len = std::stoul(reply.substr(at));
      reply.replace(at, std::to_string(len).size(), std::to_string(len + grown));
      return reply;
    }
    return n == 1 ? claim_reply(60) : kNoContent;
  });
  WorkerProcess::Options o = options(server, {{"FAKE_RUNNER_MODE", "escapes"}});
  std::ofstream(dir_ / "id.json", std::ios::trunc)
      << R"({"worker_id":"w-\u001b[31m\u009b1m","token":"tok-1"})";
  WorkerProcess w;
  ASSERT_TRUE(w.start(o));
  const std::string runner_line =
      "Task processing error: CUDA runtime failed: "
      "\\x1b]0;owned\\x07\\x1b[2Jgone\\u009b\\x0d\n\n";
  ASSERT_TRUE(w.wait_err(runner_line, 20s)) << w.err();
  w.kill();
  EXPECT_NE(w.out().find("\nWorker ID: w-\\x1b[31m\\u009b1m\nConnected to VORN\n"),
            std::string::npos)
      << w.out();
  EXPECT_EQ(w.err(),
            "Task claim error: invalid value: expected a UUID for field `task_id` at line 1 "
            "column 11\n" +
                runner_line);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.head.find("\x1b"), std::string::npos) << r.request_line();
  }
}

TEST_F(AgentLoop, StopWithNoGracePeriodHandsTheTaskBackAndClaimsNoMore) {
  const std::string release = "POST /v1/worker/tasks/" + kTaskId + "/release HTTP/1.1";
  struct Case {
    std::string reply;  // to the release
    std::string out_tail;
    std::string err;
  };
  const Case cases[] = {
      {json_reply(200, "OK", R"({"status":"released"})"), "Task released: " + kTaskId + "\n", ""},
      {json_reply(409, "Conflict", R"({"error":"lease expired or invalid"})"), "",
       "Task release error: HTTP status client error (409 Conflict) for url (" +
           std::string("{url}") + ")\n"},
  };
  for (const Case& c : cases) {
    std::atomic<int> claims{0};
    ScriptedServer server([&](const ScriptedServer::Captured& r) {
      if (r.request_line() == kClaim) return claims++ == 0 ? claim_reply(60) : kNoContent;
      if (r.request_line() == release) return c.reply;
      return kOk;
    });
    WorkerProcess::Options o = options(server, {{"FAKE_RUNNER_DELAY_MS", "20000"}});
    o.args.insert(o.args.end(), {"--grace-period", "0"});
    WorkerProcess w;
    ASSERT_TRUE(w.start(o));
    ASSERT_TRUE(w.wait_out("Received task: " + kTaskId + " attempt 3\n")) << w.err();
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    EXPECT_EQ(w.wait_exit(10s), 0) << w.out() << w.err();

    const std::string tail = "Received task: " + kTaskId + " attempt 3\nFinishing task before " +
                             "stopping: " + kTaskId + "\n" + c.out_tail + "Worker stopped\n";
    ASSERT_GE(w.out().size(), tail.size());
    EXPECT_EQ(w.out().substr(w.out().size() - tail.size()), tail);
    std::string err = c.err;
    if (size_t at = err.find("{url}"); at != std::string::npos) {
      err.replace(at, 5, server.url("/v1/worker/tasks/" + kTaskId + "/release"));
    }
    EXPECT_EQ(w.err(), err);
    // The release is the last request: nothing is claimed after the signal.
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().request_line(), release);
    EXPECT_EQ(reqs.back().body, R"({"lease_token":")" + kLease + R"("})");
    EXPECT_NE(reqs.back().head.find("Authorization: Bearer tok-1\r\n"), std::string::npos);
    EXPECT_NE(reqs.back().head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(claims, 1);
  }
}

// A claim whose reply has begun to arrive when a stop comes is read to its
// end rather than dropped with the connection: the coordinator has leased
// the task by then, and the agent hands it back at once.
TEST_F(AgentLoop, ClaimReplyArrivingAsTheStopComesIsHandedBack) {
  const std::string release = "POST /v1/worker/tasks/" + kTaskId + "/release HTTP/1.1";
  const std::string claimed = claim_reply(60);
  const size_t head_end = claimed.find("\r\n\r\n") + 4;
  std::atomic<int> claims{0};
  WorkerProcess w;
  ScriptedServer server([&](const ScriptedServer::Captured& r) {
    if (r.request_line() == kClaim) {
      if (claims++ > 0) return kNoContent;
      return claimed.substr(0, head_end) + ScriptedServer::kSplit + claimed.substr(head_end);
    }
    if (r.request_line() == release) return json_reply(200, "OK", R"({"status":"released"})");
    return kOk;
  });
  server.between_parts([&] {
    ::kill(w.pid(), SIGTERM);
    // The body comes well after the agent has taken the stop in: past its
    // next look at the stop, at most a second later.
    std::this_thread::sleep_for(1500ms);
  });
  WorkerProcess::Options o = options(server, {{"FAKE_RUNNER_DELAY_MS", "20000"}});
  o.args.insert(o.args.end(), {"--grace-period", "0"});
  ASSERT_TRUE(w.start(o));
  EXPECT_EQ(w.wait_exit(20s), 0) << w.out() << w.err();

  const std::string tail = "Received task: " + kTaskId + " attempt 3\nFinishing task before " +
                           "stopping: " + kTaskId + "\nTask released: " + kTaskId +
                           "\nWorker stopped\n";
  ASSERT_GE(w.out().size(), tail.size()) << w.out();
  EXPECT_EQ(w.out().substr(w.out().size() - tail.size()), tail);
  EXPECT_EQ(w.err(), "");
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().request_line(), release);
  EXPECT_EQ(claims, 1);
}

}  // namespace
}  // namespace vorn::worker::test
