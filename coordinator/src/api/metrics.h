// The coordinator's Prometheus metrics: task counters and verification times
// by kind, request times by route and status, and gauges that are read only
// when "GET /metrics" is scraped (Server::scrapeMetrics renders them in the
// text exposition format).
//
// The hot path only increments: counters and histograms are prometheus-cpp's
// atomics, and the children for the fixed set of kinds are created up front,
// so an increment never takes a family's lock. A scrape takes each family's
// lock only while copying its few values.
#ifndef VORN_COORDINATOR_API_METRICS_H_
#define VORN_COORDINATOR_API_METRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/server.h"

namespace vorn::coordinator {

// What happened to a task, counted once its transaction has committed.
enum class TaskEvent {
  kCreated,    // a new task was stored ("POST /v1/tasks" answered 201)
  kClaimed,    // a worker took it
  kSucceeded,  // its result was accepted
  kRejected,   // its result was refused by verification
  kRequeued,   // back to "queued" after a rejected result or an expired lease
  kFailed,     // "failed" after its last attempt was rejected, expired or released
  kExpired,    // the reaper took back its lease
  kCancelled,  // an operator took it out of play
  kReleased,   // its lease was handed back (by its worker, or as its claim went undelivered)
};
inline constexpr size_t kTaskEventCount = static_cast<size_t>(TaskEvent::kReleased) + 1;

// The label of a request that matched no route (the router's 404 and 405).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// The values of the gauges that a scrape reads from the database.
struct TaskGauges {
  std::map<std::string, int64_t, std::less<>> queued;   // by kind
  std::map<std::string, int64_t, std::less<>> running;  // by kind
  int64_t workersOnline = 0;
};

// The database pool as a scrape sees it.
struct PoolGauges {
  int inUse = 0;
  int waiting = 0;
  uint64_t waits = 0;  // since start; only grows
};

// Thread-safe: every method may be called from any thread at any time.
class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void count(TaskEvent event, std::string_view kind, double n = 1) const;
  void observeVerification(std::string_view kind, std::chrono::steady_clock::duration took) const;
  // `route` is the route's pattern ("GET /v1/tasks/{id}"), never the path,
  // so that the label set stays bounded; empty for kUnmatchedRoute.
  void observeRequest(std::string_view route, int status,
                      std::chrono::steady_clock::duration took) const;
  void countAnnouncementFailure() const;
  // `n` finished tasks of `status` ("succeeded", "failed" or "cancelled")
  // deleted by this coordinator's pruner.
  void countPruned(std::string_view status, double n) const;

  // The text exposition of every metric. Sets the pool gauges from `pool`,
  // and the task and worker gauges from `query` when their last refresh is
  // at least a second old; `query` runs under a lock that only scrapes take.
  // When it fails (nullopt) the previous values stay.
  std::string scrape(const PoolGauges& pool,
                     const std::function<std::optional<TaskGauges>()>& query) const;

 private:
  struct PerKind {
    std::string kind;
    std::array<prometheus::Counter*, kTaskEventCount> events{};  // by TaskEvent
    prometheus::Histogram* verification = nullptr;
    prometheus::Gauge* queued = nullptr;
    prometheus::Gauge* running = nullptr;
  };
  // The children of `kind`: one of the fixed set, or a new one made under
  // the families' locks for a kind outside it (never expected).
  const PerKind& perKind(std::string_view kind) const;
  PerKind makeKind(std::string kind) const;
  prometheus::Histogram& requestChild(std::string_view route, int status) const;

  std::shared_ptr<prometheus::Registry> registry_;
  std::array<prometheus::Family<prometheus::Counter>*, kTaskEventCount> eventFamilies_{};
  prometheus::Family<prometheus::Histogram>* verification_ = nullptr;
  prometheus::Family<prometheus::Histogram>* requests_ = nullptr;
  prometheus::Family<prometheus::Gauge>* queued_ = nullptr;
  prometheus::Family<prometheus::Gauge>* running_ = nullptr;
  prometheus::Gauge* workersOnline_ = nullptr;
  prometheus::Gauge* poolInUse_ = nullptr;
  prometheus::Gauge* poolWaiting_ = nullptr;
  prometheus::Counter* poolWaits_ = nullptr;
  prometheus::Counter* announceFailures_ = nullptr;
  prometheus::Family<prometheus::Counter>* pruned_ = nullptr;
  std::array<prometheus::Counter*, 3> prunedByStatus_{};  // by kPrunedStatuses

  std::vector<PerKind> kinds_;  // the fixed set; never changes after construction
  mutable std::mutex extraMu_;  // kinds outside the fixed set
  mutable std::vector<std::unique_ptr<PerKind>> extraKinds_;

  // (route, status) -> child: read under a shared lock; a pair seen for the
  // first time takes the exclusive one and the family's lock once.
  struct RouteKey {
    std::string route;
    int status;
  };
  struct RouteKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, int>(a.route, a.status) <
             std::pair<std::string_view, int>(b.route, b.status);
    }
  };
  struct RouteRef {
    std::string_view route;
    int status;
  };
  mutable std::shared_mutex routesMu_;
  mutable std::map<RouteKey, prometheus::Histogram*, RouteKeyLess> routeChildren_;

  mutable std::mutex scrapeMu_;  // one refresh at a time; never taken by handlers
  mutable std::optional<std::chrono::steady_clock::time_point> refreshed_;
  mutable uint64_t poolWaitsSeen_ = 0;
};

// Wraps the route table's handler so that every request it answers is timed
// into `metrics` under its route's pattern and status.
http::Handler observeRequests(const Metrics& metrics, http::Handler next);
// The same for the answers given on the I/O threads.
http::InlineHandler observeRequests(const Metrics& metrics, http::InlineHandler next);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_METRICS_H_
