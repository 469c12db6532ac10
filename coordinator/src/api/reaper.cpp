#include "api/reaper.h"

#include "api/server.h"
#include "app/log.h"
#include "db/pool.h"
#include "db/sql_text.h"
#include "tasks/counts.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator {

namespace {

// The rate report looks back at most a day (1440 minutes). Older minutes go;
// each finished minute's rows, one per connection that wrote in it, are
// folded into one (slot 0: no connection has that process id), so that a
// day's report reads about 1440 rows whatever the number of connections.
// A transaction that began in a folded minute and commits later adds a row
// of its own again, which the next sweep folds in as well.
constexpr db::Statement kFoldTaskMinutes{
    "fold_task_minutes",
    "WITH gone AS (DELETE FROM task_minutes WHERE minute < date_trunc('minute', NOW()) - "
    "INTERVAL '1440 minutes'), "
    "folded AS (DELETE FROM task_minutes WHERE slot <> 0 "
    "AND minute < date_trunc('minute', NOW()) - INTERVAL '1 minute' "
    "AND minute >= date_trunc('minute', NOW()) - INTERVAL '1440 minutes' "
    "RETURNING minute, created, succeeded, failed) "
    "INSERT INTO task_minutes AS m (minute, slot, created, succeeded, failed) "
    "SELECT minute, 0, sum(created), sum(succeeded), sum(failed) FROM folded "
    "GROUP BY minute ORDER BY minute "
    "ON CONFLICT (minute, slot) DO UPDATE SET created = m.created + EXCLUDED.created, "
    "succeeded = m.succeeded + EXCLUDED.succeeded, failed = m.failed + EXCLUDED.failed"};

// The queue's depth once per sweep, kept per minute for the rate report
// (its last sample of each minute stands), and minutes past a day dropped.
// A sample that changes nothing writes nothing.
constexpr auto kSampleQueueDepthSql = db::joinSql(
    "WITH gone AS (DELETE FROM task_queue_minutes WHERE minute < date_trunc('minute', NOW()) - "
    "INTERVAL '1440 minutes') "
    "INSERT INTO task_queue_minutes AS q (minute, queued) "
    "SELECT date_trunc('minute', NOW()), ",
    tasks::kQueuedCountSql,
    " ON CONFLICT (minute) DO UPDATE SET queued = EXCLUDED.queued "
    "WHERE q.queued <> EXCLUDED.queued");
constexpr db::Statement kSampleQueueDepth{"sample_queue_depth", kSampleQueueDepthSql.data()};

constexpr db::Statement kFoldTaskCounts{"fold_task_counts", tasks::kFoldCountsSql};

// Every claimed task leaves a dead row at the head of the claim queue, which
// each later claim would step over until a vacuum removes it; autovacuum
// comes far too seldom for a queue drained at thousands of tasks a second.
// The queue holds only queued tasks, so this costs what is waiting, never the
// history. The index passes are forced: left to itself, a vacuum skips them
// when few pages have dead rows, and those entries are the ones claims walk.
// The table is never cut short at its end: that takes a lock every claim
// would wait for. A vacuum another coordinator runs already is not waited
// for. It keeps the pooled connection's statement deadline: one that a
// large queue under many claims outlasts is logged, and the next sweep
// tries again.
void vacuumQueue(db::Pool& pool) {
  db::PooledConnection conn = pool.acquire();
  if (!conn.ok()) return;
  db::Result r =
      conn->exec_script("VACUUM (INDEX_CLEANUP ON, TRUNCATE OFF, SKIP_LOCKED) task_queue");
  if (!r.ok()) logLine("claim queue upkeep: " + r.status().message());
}

}  // namespace

Status reapOnce(const Server& srv, const RunContext& ctx) {
  return srv.tasks_->expire(ctx);
}

void RunTicker(const RunContext& ctx, std::chrono::steady_clock::duration period,
               const std::function<void()>& sweep) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period;
  // A ticker keeps at most one undelivered tick; this is it.
  bool pending = false;
  for (;;) {
    if (pending) {
      pending = false;
    } else {
      Clock::time_point now = Clock::now();
      if (now < next && ctx.waitFor(next - now)) return;
      next += period;
    }
    if (ctx.cancelled()) return;
    sweep();
    Clock::time_point now = Clock::now();
    if (now >= next) {
      // The sweep outlasted the tick at `next`: that tick is delivered at
      // once, the others that fell due meanwhile are dropped.
      pending = true;
      next += ((now - next) / period + 1) * period;
    }
  }
}

void Server::RunReaper(const RunContext& ctx) const {
  RunTicker(ctx, kReapPeriod, [&] {
    Status s = reapOnce(*this, ctx);
    if (!s.ok()) logLine("expired lease recovery: " + s.message());
    db::Result folded = pool_->exec(kFoldTaskMinutes);
    if (!folded.ok()) logLine("task minute upkeep: " + folded.status().message());
    folded = pool_->exec(kFoldTaskCounts);
    if (!folded.ok()) logLine("task count upkeep: " + folded.status().message());
    folded = pool_->exec(kSampleQueueDepth);
    if (!folded.ok()) logLine("queue depth sample: " + folded.status().message());
    vacuumQueue(*pool_);
  });
}

}  // namespace vorn::coordinator
