// The coordinator's central record: the database pool, the optional Redis
// client, the settings, the waiting claims, the metrics and the task
// lifecycle over them, created once at start. Every HTTP handler and the
// lease reaper are operations of Server.
//
// Writing a handler: declare it below as a const member returning
// http::Response, define it in a .cpp file of its own under
// coordinator/src/api/ (listed in coordinator/CMakeLists.txt), and add its one
// route line to Server::Routes() in routes.cpp. A handler decodes the
// request, calls one transition of the lifecycle (tasks/lifecycle.h) or runs
// its own read-only query, and encodes the outcome (task_replies.h).
#ifndef VORN_COORDINATOR_API_SERVER_H_
#define VORN_COORDINATOR_API_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/run_context.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "status.h"

namespace vorn::db {
class Connection;
class Pool;
using WaitingSince = std::optional<std::chrono::steady_clock::time_point>;  // as in db/pool.h
}  // namespace vorn::db
namespace vorn::redis {
class Client;
}  // namespace vorn::redis
namespace vorn::coordinator::tasks {
class Lifecycle;
}  // namespace vorn::coordinator::tasks

namespace vorn::coordinator {

class ClaimGate;
class ClaimWaiters;
class Metrics;
class Server;

// The batch route's bounds: tasks per request, and its body limit (every
// other route reads at most http::kMaxRequestBody).
inline constexpr size_t kMaxBatchTasks = 1000;
inline constexpr size_t kMaxBatchBody = 16 << 20;

// One reaper sweep (reaper.h).
Status reapOnce(const Server& srv, const RunContext& ctx);
// One pruner round (pruner.h).
Status pruneOnce(const Server& srv, db::Connection& conn, const Retention& keep,
                 const RunContext& ctx);

// Safe for concurrent use by any number of handler threads, the reaper and
// the queue listener. Every member is constant after construction (set once
// by the constructor, never reassigned); the objects they own are
// thread-safe themselves: the pool, the Redis client and the metrics are
// internally synchronised, and the waiting claims and the claim gate are
// guarded by their own mutexes. That is why const handlers may wake claims and count events.
class Server {
 public:
  // `pool` may be null for a server whose routes never reach the database
  // (tests of the frame); `redis_client` is null without REDIS_ADDR.
  Server(std::unique_ptr<db::Pool> pool, std::unique_ptr<redis::Client> redis_client,
         Config config);
  ~Server();  // closes the Redis client, then the pool
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // How many requests may work on the database at once.
  int poolSize() const;
  const Metrics& metrics() const { return *metrics_; }

  // The route table. The returned router refers to this Server, which must
  // outlive it.
  http::Router Routes() const;

  // Passes the request on when its bearer token equals cfg.APIToken
  // (compared in constant time); otherwise 401 {"error":"unauthorized"}.
  http::Handler apiAuth(http::Handler next) const;
  // Looks the bearer token's hash up in `workers` and passes the request on
  // with Request::clientId() set to the worker's id. 401 {"error":"worker
  // authentication required"} without a token; 401 {"error":"invalid worker
  // token"} when no worker matches; 500 {"error":"worker authentication
  // failed"} when the lookup fails.
  http::Handler workerAuth(http::Handler next) const;
  // workerAuth for handlers that send the lookup (kWorkerByTokenHash in
  // auth.h) with their own first database round trip: only the missing token
  // is refused here; the handler answers an unknown one (or a failed lookup) as workerAuth
  // before anything else, and sets Request::clientId() once its lookup has
  // found the worker (so these two handlers take the request mutable).
  http::Handler workerBearer(http::Handler next) const;
  // The hash of the request's bearer token, as kWorkerByTokenHash takes it.
  static std::string workerTokenHash(const http::Request& r);
  // `answer` (a refusal found before any database work) once the token is
  // known to belong to a worker; refuseWorker's 401 or 500 (auth.h) first.
  http::Response unlessUnknownWorker(const http::Request& r, http::Response answer) const;

  // Handlers. Each answers exactly once and never throws.
  http::Response registerWorker(const http::Request& r) const;
  http::Response heartbeat(const http::Request& r) const;
  http::Response createTask(const http::Request& r) const;
  // "POST /v1/tasks/batch": 1 to kMaxBatchTasks tasks, in a body of up to
  // kMaxBatchBody bytes (api/batch.cpp).
  http::Response createTaskBatch(const http::Request& r) const;
  http::Response claimTask(http::Request& r) const;
  http::Response renewLease(const http::Request& r) const;
  // Hands a live lease back: the task is queued again at once without using
  // up an attempt (tasks/release.cpp).
  http::Response releaseLease(const http::Request& r) const;
  http::Response submitResult(http::Request& r) const;
  http::Response getTask(const http::Request& r) const;
  // "GET /v1/tasks/{id}/events"; "?data=1" adds each event's data.
  http::Response taskEvents(const http::Request& r) const;
  // "GET /v1/tasks/{id}/attempts": the task's attempts, newest first.
  http::Response taskAttempts(const http::Request& r) const;
  // "GET /v1/tasks": every task, filtered and paged by keyset (task_list.cpp).
  http::Response listTasks(const http::Request& r) const;
  http::Response dashboard(const http::Request& r) const;
  http::Response cancelTask(const http::Request& r) const;
  // "GET /v1/workers": newest first, keyset paged (worker_list.cpp).
  http::Response listWorkers(const http::Request& r) const;
  // "POST /v1/workers/{id}/revoke": shuts the worker out (tasks/revoke.cpp).
  http::Response revokeWorker(const http::Request& r) const;
  // "GET /v1/stats": tasks per minute and the live counts (stats.cpp).
  http::Response taskStats(const http::Request& r) const;
  // "POST /v1/tasks/{id}/retry": a failed or cancelled task queued again.
  http::Response retryTask(const http::Request& r) const;
  // "GET /metrics": the Prometheus text exposition (metrics.cpp).
  http::Response scrapeMetrics(const http::Request& r) const;

  // The lease reaper loop: returns once `ctx` is cancelled.
  void RunReaper(const RunContext& ctx) const;
  // The pruner loop (pruner.h) on one connection of its own, for the
  // statuses `keep` gives a retention: returns once `ctx` is cancelled.
  void RunPruner(const RunContext& ctx, const std::string& conninfo, const Retention& keep) const;
  // Listens on one connection of its own for the queued-task notices of
  // other coordinators on the database and wakes the waiting claims they
  // concern; reconnects with growing pauses and then wakes every waiting
  // claim once. Returns once `ctx` is cancelled.
  void RunQueueListener(const RunContext& ctx, const std::string& conninfo) const;

 private:
  friend Status reapOnce(const Server& srv, const RunContext& ctx);
  friend Status pruneOnce(const Server& srv, db::Connection& conn, const Retention& keep,
                          const RunContext& ctx);

  // A long-poll claim between its rounds.
  struct WaitingClaim;
  struct ClaimOutcome;
  ClaimOutcome claimOnce(const std::string& tokenHash, bool withCapabilities,
                         db::WaitingSince waitingSince = std::nullopt) const;
  http::Response claimAgain(const std::shared_ptr<const WaitingClaim>& w) const;
  http::Response holdClaim(const std::shared_ptr<const WaitingClaim>& w, uint64_t seen) const;

  // Constant after construction; declared in the order they are built (and
  // destroyed backwards: the lifecycle first, the pool last).
  const std::unique_ptr<db::Pool> pool_;
  const std::unique_ptr<redis::Client> redis_;  // null when REDIS_ADDR is not set
  const Config cfg_;
  // Long-poll claims waiting for a task; guarded by its own mutex.
  const std::unique_ptr<ClaimWaiters> waiters_;
  // Claims of one token running at once; guarded by its own mutex.
  const std::unique_ptr<ClaimGate> claimGate_;
  const std::unique_ptr<Metrics> metrics_;  // internally synchronised
  // Every change of a task's status; refers to the members above.
  const std::unique_ptr<tasks::Lifecycle> tasks_;
};

// "GET /healthz": always 200 {"service":"vorn-coordinator","status":"ok"};
// touches neither the database nor Redis.
http::Response healthz(const http::Request& r);

// Wraps the route table's handler so that every request it answers writes
// one access-log line (accessLogMessage in log.h) once the reply is ready:
// no query, no header, no body. Turned on by VORN_ACCESS_LOG=1.
http::Handler accessLog(http::Handler next);
// The same for the answers given on the I/O threads (health check, console,
// the router's own 404 and 405).
http::InlineHandler accessLog(http::InlineHandler next);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_SERVER_H_
