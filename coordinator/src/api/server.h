// The coordinator's central record: the database pool, the optional Redis
// client and the settings, created once at start and only read afterwards.
// Every HTTP handler and the lease reaper are operations of Server.
//
// Writing a handler: declare it below as a const member returning
// http::Response, define it in a .cpp file of its own under
// coordinator/src/api/ (listed in coordinator/CMakeLists.txt), and add its one
// route line to Server::Routes() in routes.cpp.
#ifndef VORN_COORDINATOR_API_SERVER_H_
#define VORN_COORDINATOR_API_SERVER_H_

#include <memory>
#include <string>

#include "api/claim_gate.h"
#include "api/claim_waiters.h"
#include "api/metrics.h"
#include "app/config.h"
#include "app/run_context.h"
#include "db/pool.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "redis/redis_client.h"

namespace vorn::coordinator {

// Safe for concurrent use by any number of handler threads and the reaper:
// the members are never reassigned after start, and the pool, the Redis
// client and the metrics are thread-safe themselves.
class Server {
 public:
  Server(std::unique_ptr<db::Pool> pool, std::unique_ptr<redis::Client> redis_client, Config config)
      : db(std::move(pool)), redis(std::move(redis_client)), cfg(std::move(config)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::unique_ptr<db::Pool> db;
  std::unique_ptr<redis::Client> redis;  // null when REDIS_ADDR is not set
  Config cfg;
  // Long-poll claims waiting for a task; internally synchronised.
  std::unique_ptr<ClaimWaiters> waiters = std::make_unique<ClaimWaiters>();
  // Claims of one token running at once; internally synchronised.
  std::unique_ptr<ClaimGate> claimGate = std::make_unique<ClaimGate>();
  Metrics metrics;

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
  http::Response claimTask(http::Request& r) const;
  http::Response renewLease(const http::Request& r) const;
  // Hands a live lease back: the task is queued again at once without using
  // up an attempt (lease_release.cpp).
  http::Response releaseLease(const http::Request& r) const;
  http::Response submitResult(http::Request& r) const;
  http::Response getTask(const http::Request& r) const;
  http::Response taskEvents(const http::Request& r) const;
  http::Response dashboard(const http::Request& r) const;
  http::Response cancelTask(const http::Request& r) const;
  // "GET /metrics": the Prometheus text exposition (metrics.cpp).
  http::Response scrapeMetrics(const http::Request& r) const;

  // Publishes `task_id` on the Redis channel "vorn:tasks" after a commit that
  // left the task "queued"; without Redis does nothing. A failure is only
  // logged ("task notification failed: %v"). Defined in announcements.cpp.
  void notifyTask(const std::string& task_id) const;
  // Announces a task that a commit has just left "queued": on Redis
  // (notifyTask) and to a waiting claim of this coordinator that could take
  // it. Other coordinators hear of it through the NOTIFY (kNotifyQueued,
  // announcements.h) sent in that transaction.
  void notifyQueued(const std::string& task_id, const QueuedTask& task) const;

  // The lease reaper loop: returns once `ctx` is cancelled.
  void RunReaper(const RunContext& ctx) const;
  // Listens on one connection of its own for the queued-task notices of
  // other coordinators on the database and wakes the waiting claims they
  // concern; reconnects with growing pauses and then wakes every waiting
  // claim once. Returns once `ctx` is cancelled.
  void RunQueueListener(const RunContext& ctx, const std::string& conninfo) const;

 private:
  // A long-poll claim between its rounds.
  struct WaitingClaim;
  struct ClaimOutcome;
  ClaimOutcome claimOnce(const std::string& tokenHash, bool withCapabilities,
                         db::WaitingSince waitingSince = std::nullopt) const;
  http::Response claimAgain(const std::shared_ptr<const WaitingClaim>& w) const;
  http::Response holdClaim(const std::shared_ptr<const WaitingClaim>& w, uint64_t seen) const;

  // Hands a live lease back (lease_release.cpp): released, no such live
  // lease, or the statement failed (the lease is then as it was).
  enum class HandBack { kReleased, kNoLease, kFailed };
  HandBack handBack(const std::string& taskID, const std::string& workerID,
                    const std::string& leaseToken) const;
  // For a claim whose reply could not be delivered: hands its lease back so
  // that the task is claimable again at once; a failure is only logged.
  void handBackUndelivered(const std::string& taskID, const std::string& workerID,
                           const std::string& leaseToken) const;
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
