/*
 * Keeps the coordinator's Prometheus metrics and renders them for a scrape. The constructor
 * registers the families and makes the children for the fixed kinds and the pruned statuses, so
 * counting a task event, a verification or a prune finds its child ready. Request timings come in
 * through the observeRequests wrappers, which measure around a handler, and requestChild() makes a
 * histogram when a route and status are first seen. Pool and database gauges change only in
 * scrape(), which runs the query Server::scrapeMetrics hands it, then serializes the registry
 * followed by the process metrics.
 */
#include "api/metrics.h"

#include <prometheus/text_serializer.h>

#include <sstream>

#include "api/server.h"
#include "api/workers.h"
#include "app/log.h"
#include "app/process_metrics.h"
#include "db/pool.h"
#include "db/sql_text.h"
#include "http/held_reply.h"
#include "tasks/counts.h"
#include "tasks/status.h"
#include "vorn/workload_kinds.h"

namespace vorn::coordinator {

namespace {

using Clock = std::chrono::steady_clock;

// The exposed name and help text of one event's counter. A row's position in kEventNames is the
// enumerator's value: kRejected is 3, so row 3 must be the rejected counter. A new TaskEvent needs
// its row at the same position, and kTaskEventCount must name whichever enumerator is last.
struct EventName {
  const char* name;
  const char* help;
};
// By TaskEvent.
constexpr std::array<EventName, kTaskEventCount> kEventNames = {{
    {"vorn_tasks_created_total", "Tasks created."},
    {"vorn_tasks_claimed_total", "Tasks claimed by a worker."},
    {"vorn_tasks_succeeded_total", "Tasks whose result was accepted."},
    {"vorn_tasks_rejected_total", "Results refused by verification."},
    {"vorn_tasks_requeued_total",
     "Tasks queued again after a rejected result or an expired lease."},
    {"vorn_tasks_failed_total", "Tasks failed after their last attempt."},
    {"vorn_tasks_expired_total", "Leases taken back by the reaper."},
    {"vorn_tasks_cancelled_total", "Tasks cancelled by an operator."},
    {"vorn_tasks_released_total", "Leases handed back by their worker; the task queued again."},
}};

// Verifying a result takes from microseconds (a short chain) to seconds (a
// million iterations); requests from well below a millisecond to the
// database's deadlines.
const prometheus::Histogram::BucketBoundaries kVerificationBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
// Upper bounds in seconds, ascending as the histogram requires: a request of 0.003 s lands in the
// 0.005 bucket. A held claim may wait up to 30 s, and one answered after more than 10 s counts
// only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {
    0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The final statuses, whose tasks the pruner deletes; by Metrics::prunedByStatus_.
constexpr std::array<tasks::TaskStatus, 3> kPrunedStatuses = {
    tasks::TaskStatus::kSucceeded, tasks::TaskStatus::kFailed, tasks::TaskStatus::kCancelled};

constexpr auto kGaugeRefresh = std::chrono::seconds(1);

// Converts to fractional seconds, the unit of the bucket bounds: 2500 microseconds give 0.0025.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The kept task counts and the (small) workers table: rows of kind, queued,
// running; the row without a kind carries the workers online.
constexpr auto kTaskGaugesSql = db::joinSql(tasks::kLiveByKindSql,
                                            " UNION ALL "
                                            "SELECT NULL, count(*), 0 FROM workers w WHERE ",
                                            kWorkerOnlineSql);
// Server::scrapeMetrics reads the columns by position, so both halves of the union must keep the
// order kind, queued, running. A row (NULL, 7, 0) means 7 workers online.
constexpr db::Statement kTaskGauges{"metrics_task_gauges", kTaskGaugesSql.data()};

}  // namespace

// Families are registered before the kinds are made, since makeKind() adds its children to them.
// The raw pointers kept here lead into registry_, which owns the families and their children.
// Metrics without labels get their single child at once through Add({}).
Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  for (size_t i = 0; i < kEventNames.size(); ++i) {
    eventFamilies_[i] = &prometheus::BuildCounter()
                             .Name(kEventNames[i].name)
                             .Help(kEventNames[i].help)
                             .Register(*registry_);
  }
  verification_ = &prometheus::BuildHistogram()
                       .Name("vorn_verification_seconds")
                       .Help("Time spent verifying a submitted result.")
                       .Register(*registry_);
  requests_ = &prometheus::BuildHistogram()
                   .Name("vorn_http_request_duration_seconds")
                   .Help("Time from a request's dispatch to its reply, by route and status.")
                   .Register(*registry_);
  queued_ = &prometheus::BuildGauge()
                 .Name("vorn_tasks_queued")
                 .Help("Tasks waiting for a worker.")
                 .Register(*registry_);
  running_ = &prometheus::BuildGauge()
                  .Name("vorn_tasks_running")
                  .Help("Tasks held by a worker.")
                  .Register(*registry_);
  workersOnline_ = &prometheus::BuildGauge()
                        .Name("vorn_workers_online")
                        .Help("Workers whose last heartbeat is within the liveness window.")
                        .Register(*registry_)
                        .Add({});
  poolInUse_ = &prometheus::BuildGauge()
                    .Name("vorn_db_pool_connections_in_use")
                    .Help("Database connections leased to a request or the reaper.")
                    .Register(*registry_)
                    .Add({});
  poolWaiting_ = &prometheus::BuildGauge()
                      .Name("vorn_db_pool_waiters")
                      .Help("Callers waiting for a database connection.")
                      .Register(*registry_)
                      .Add({});
  poolWaits_ = &prometheus::BuildCounter()
                    .Name("vorn_db_pool_waits_total")
                    .Help("Times a caller found every database connection busy and waited.")
                    .Register(*registry_)
                    .Add({});
  announceFailures_ = &prometheus::BuildCounter()
                           .Name("vorn_redis_announcement_failures_total")
                           .Help("Task announcements that Redis did not take.")
                           .Register(*registry_)
                           .Add({});
  pruned_ = &prometheus::BuildCounter()
                 .Name("vorn_tasks_pruned_total")
                 .Help("Finished tasks deleted with their history once their retention ran out.")
                 .Register(*registry_);
  // Made up front, so each status is exposed as 0 before the first prune, and at the index
  // countPruned() uses.
  for (size_t i = 0; i < kPrunedStatuses.size(); ++i)
    prunedByStatus_[i] = &pruned_->Add({{"status", std::string(tasks::text(kPrunedStatuses[i]))}});
  // Filled only here: perKind() reads kinds_ without a lock and hands out references into it,
  // which adding an element later would break.
  kinds_.reserve(workload_kinds().size());
  for (const WorkloadKind* kind : workload_kinds())
    kinds_.push_back(makeKind(std::string(kind->name)));
}

// Builds the children of one kind in every family that is labelled by kind. The result holds only
// pointers into the families, so a PerKind can be moved into its container without disturbing
// them.
Metrics::PerKind Metrics::makeKind(std::string kind) const {
  PerKind k;
  const prometheus::Labels labels{{"kind", kind}};
  for (size_t i = 0; i < eventFamilies_.size(); ++i) k.events[i] = &eventFamilies_[i]->Add(labels);
  k.verification = &verification_->Add(labels, kVerificationBuckets);
  k.queued = &queued_->Add(labels);
  k.running = &running_->Add(labels);
  k.kind = std::move(kind);
  return k;
}

// Searches the fixed kinds without a lock first, so the usual call never waits on extraMu_.
const Metrics::PerKind& Metrics::perKind(std::string_view kind) const {
  for (const PerKind& k : kinds_) {
    if (k.kind == kind) return k;
  }
  // Held across both the search and the insertion, so two threads meeting the same new kind cannot
  // add it twice.
  std::lock_guard<std::mutex> lock(extraMu_);
  for (const auto& k : extraKinds_) {
    if (k->kind == kind) return *k;
  }
  // Each entry has its own allocation because the returned reference is used after the lock is
  // released, when another thread may already be growing the vector.
  extraKinds_.push_back(std::make_unique<PerKind>(makeKind(std::string(kind))));
  return *extraKinds_.back();
}

void Metrics::count(TaskEvent event, std::string_view kind, double n) const {
  perKind(kind).events[static_cast<size_t>(event)]->Increment(n);
}

void Metrics::observeVerification(std::string_view kind, Clock::duration took) const {
  perKind(kind).verification->Observe(seconds(took));
}

// Finds the histogram of a route and status. The RouteRef key only views the route's text, so a
// lookup of a known pair copies no string; the owning RouteKey is built just once, on insertion.
prometheus::Histogram& Metrics::requestChild(std::string_view route, int status) const {
  if (route.empty()) route = kUnmatchedRoute;
  const RouteRef key{route, status};
  {
    std::shared_lock<std::shared_mutex> lock(routesMu_);
    auto it = routeChildren_.find(key);
    if (it != routeChildren_.end()) return *it->second;
  }
  std::unique_lock<std::shared_mutex> lock(routesMu_);
  // Looked up again because another thread may have added the pair between the release of the
  // shared lock and the taking of this one.
  auto it = routeChildren_.find(key);
  if (it != routeChildren_.end()) return *it->second;
  prometheus::Histogram& h = requests_->Add(
      {{"route", std::string(route)}, {"status", std::to_string(status)}}, kRequestBuckets);
  routeChildren_.emplace(RouteKey{std::string(route), status}, &h);
  return h;
}

void Metrics::observeRequest(std::string_view route, int status, Clock::duration took) const {
  requestChild(route, status).Observe(seconds(took));
}

void Metrics::countAnnouncementFailure() const {
  announceFailures_->Increment();
}

// A status outside kPrunedStatuses matches nothing and is dropped without a count.
void Metrics::countPruned(std::string_view status, double n) const {
  for (size_t i = 0; i < kPrunedStatuses.size(); ++i) {
    if (tasks::text(kPrunedStatuses[i]) == status) prunedByStatus_[i]->Increment(n);
  }
}

std::string Metrics::scrape(const PoolGauges& pool,
                            const std::function<std::optional<TaskGauges>()>& query) const {
  {
    std::lock_guard<std::mutex> lock(scrapeMu_);
    const Clock::time_point now = Clock::now();
    // The first scrape finds refreshed_ empty and always queries. After a query at 10.0 s, a
    // scrape at 10.4 s reuses the gauges and one at 11.0 s asks again.
    if (!refreshed_ || now - *refreshed_ >= kGaugeRefresh) {
      // Stamped before the query, so that a failing database is asked at
      // most once a second too.
      refreshed_ = now;
      if (std::optional<TaskGauges> g = query()) {
        // Walks the known kinds, not the returned rows, so that a kind without a row is set to 0
        // and does not keep its last value.
        for (const PerKind& k : kinds_) {
          auto q = g->queued.find(k.kind);
          auto r = g->running.find(k.kind);
          k.queued->Set(q == g->queued.end() ? 0 : static_cast<double>(q->second));
          k.running->Set(r == g->running.end() ? 0 : static_cast<double>(r->second));
        }
        workersOnline_->Set(static_cast<double>(g->workersOnline));
      }
    }
    poolInUse_->Set(pool.inUse);
    poolWaiting_->Set(pool.waiting);
    // The pool reports a running total while a counter takes increments, so only the growth is
    // added: totals of 5, then 8, add 5, then 3. The comparison also covers concurrent scrapes,
    // whose totals are read before the lock: an older 5 arriving after 8 is skipped, where the
    // unsigned subtraction would wrap.
    if (pool.waits > poolWaitsSeen_) {
      poolWaits_->Increment(static_cast<double>(pool.waits - poolWaitsSeen_));
      poolWaitsSeen_ = pool.waits;
    }
  }
  // Rendered after scrapeMu_ is released, so a slow serialization does not hold up another
  // scrape's refresh.
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  prometheus::TextSerializer().Serialize(out, processMetricFamilies());
  return std::move(out).str();
}

namespace {

// Records one request, now or when its held reply is answered. The callback may run long after
// this returns, so it owns a copy of the route, while `metrics` is kept by reference and must
// outlive every held reply.
void observe(const Metrics& metrics, const http::Request& r, const http::Response& response,
             Clock::time_point start) {
  if (response.held) {
    // A held request (a long-poll claim) is timed when it is answered.
    response.held->onAnswer(
        [&metrics, route = std::string(r.route()), start](const http::Response& last) {
          metrics.observeRequest(route, last.status, Clock::now() - start);
        });
    // The response in hand is not the final answer; recording it as well would count the request
    // twice.
    return;
  }
  metrics.observeRequest(r.route(), response.status, Clock::now() - start);
}

}  // namespace

// The returned handler refers to `metrics`, which must outlive it. An exception from `next` passes
// through with nothing recorded.
http::Handler observeRequests(const Metrics& metrics, http::Handler next) {
  return [&metrics, next = std::move(next)](http::Request& r) {
    const Clock::time_point start = Clock::now();
    http::Response response = next(r);
    observe(metrics, r, response, start);
    return response;
  };
}

// A request that `next` declines is not recorded here, and the time spent declining it is not part
// of what the pool's wrapper measures, since that starts its own clock.
http::InlineHandler observeRequests(const Metrics& metrics, http::InlineHandler next) {
  return [&metrics, next = std::move(next)](http::Request& r) {
    const Clock::time_point start = Clock::now();
    std::optional<http::Response> response = next(r);
    // No answer here: the request goes on to the pool, whose handler times it.
    if (response) observe(metrics, r, *response, start);
    return response;
  };
}

// The pool is read before scrape() runs the query, so the connection this scrape itself borrows
// does not show up as in use. The lambda may capture `req` by reference because scrape() calls it
// before returning. A failed query is logged and does not fail the scrape: the text then carries
// the earlier gauge values.
http::Response Server::scrapeMetrics(const http::Request& req) const {
  const PoolGauges pool{pool_->in_use(), pool_->waiting(), pool_->waits()};
  std::string text = metrics_->scrape(pool, [this, &req]() -> std::optional<TaskGauges> {
    db::Result r = pool_->exec(kTaskGauges, {}, req.queuedAt);
    if (!r.ok()) {
      logLine("metrics gauges: " + r.error());
      return std::nullopt;
    }
    TaskGauges g;
    for (int i = 0; i < r.rows(); ++i) {
      std::optional<int64_t> queued = r.get_int(i, 1);
      std::optional<int64_t> running = r.get_int(i, 2);
      if (!queued || !running) continue;
      // The row without a kind comes from the workers half of the union, whose count stands in the
      // queued column.
      if (r.is_null(i, 0)) {
        g.workersOnline = *queued;
      } else {
        g.queued.emplace(std::string(r.get(i, 0)), *queued);
        g.running.emplace(std::string(r.get(i, 0)), *running);
      }
    }
    return g;
  });
  http::Response response;
  response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = std::move(text);
  return response;
}

}  // namespace vorn::coordinator
