#include "api/reaper.h"

#include <utility>
#include <vector>

#include "api/announcements.h"
#include "api/server.h"
#include "api/workers.h"
#include "app/log.h"
#include "db/sql_text.h"

namespace vorn::coordinator {

namespace {

// No LIMIT and no ORDER BY: one sweep takes every expired lease it can lock.
// Rows that a result submission or a renewal holds are left for a later sweep.
constexpr db::Statement kSelectExpired{
    "reaper_select_expired",
    "SELECT id::text, lease_token::text, attempts, max_attempts, task_type FROM tasks "
    "WHERE status = 'running' AND lease_expires_at <= NOW() "
    "FOR UPDATE SKIP LOCKED"};

constexpr db::Statement kExpireAttempt{
    "reaper_expire_attempt",
    "UPDATE task_attempts SET status = 'expired', finished_at = NOW(), "
    "error_code = 'lease_expired' "
    "WHERE task_id = $1::uuid AND lease_token = $2::uuid AND status = 'running'"};

constexpr db::Statement kReleaseTask{
    "reaper_release_task",
    "UPDATE tasks SET status = $2::task_status, assigned_worker_id = NULL, "
    "lease_token = NULL, lease_expires_at = NULL, "
    "last_error = 'worker lease expired', updated_at = NOW() "
    "WHERE id = $1::uuid "
    "RETURNING task_type, required_device, COALESCE(target_worker_id::text, '')"};

constexpr db::Statement kLeaseExpiredEvent{
    "reaper_lease_expired_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'lease_expired', '{}'::jsonb)"};

constexpr auto kMarkStaleWorkersSql = db::joinSql(
    "UPDATE workers SET status = 'offline', updated_at = NOW() "
    "WHERE last_heartbeat_at < NOW() - ",
    kLivenessWindowSql, " AND status <> 'offline'");
constexpr db::Statement kMarkStaleWorkers{"reaper_mark_stale_workers", kMarkStaleWorkersSql.data()};

// What a statement of a sweep sees once the run context has ended: the sweep
// stops there and the transaction is rolled back.
db::Status cancelledSweep() {
  return db::Status::Error("context canceled");
}

}  // namespace

db::Status reapOnce(const Server& srv, const RunContext& ctx) {
  if (ctx.cancelled()) return cancelledSweep();
  db::Transaction tx = srv.db->begin();
  if (!tx.ok()) return tx.status();

  std::vector<ExpiredTask> expired;
  {
    db::Result r = tx.exec(kSelectExpired);
    if (!r.ok()) return r.status();
    expired.reserve(r.rows());
    for (int i = 0; i < r.rows(); ++i) {
      std::optional<int64_t> attempts = r.get_int(i, 2);
      std::optional<int64_t> max_attempts = r.get_int(i, 3);
      if (r.is_null(i, 0) || r.is_null(i, 1) || !attempts || !max_attempts) {
        return db::Status::Error("reading expired task: unexpected NULL or malformed value");
      }
      expired.push_back(ExpiredTask{std::string(r.get(i, 0)), std::string(r.get(i, 1)), *attempts,
                                    *max_attempts, std::string(r.get(i, 4))});
    }
  }

  std::vector<std::pair<std::string, QueuedTask>> requeued;  // by task id
  for (const ExpiredTask& t : expired) {
    if (ctx.cancelled()) return cancelledSweep();
    db::Result r = tx.exec(kExpireAttempt, {t.ID, t.LeaseToken});
    if (!r.ok()) return r.status();
    const bool again = t.Attempts < t.MaxAttempts;
    r = tx.exec(kReleaseTask, {t.ID, again ? "queued" : "failed"});
    if (!r.ok()) return r.status();
    std::optional<QueuedTask> queued;
    if (again && r.rows() == 1) {
      queued =
          QueuedTask{std::string(r.get(0, 0)), std::string(r.get(0, 1)), std::string(r.get(0, 2))};
    }
    r = tx.exec(kLeaseExpiredEvent, {t.ID});
    if (!r.ok()) return r.status();
    if (queued) {
      r = tx.exec(kNotifyQueued, {srv.waiters->notice(*queued)});
      if (!r.ok()) return r.status();
      requeued.emplace_back(t.ID, std::move(*queued));
    }
  }

  if (ctx.cancelled()) return cancelledSweep();
  db::Result r = tx.exec(kMarkStaleWorkers);
  if (!r.ok()) return r.status();

  if (ctx.cancelled()) return cancelledSweep();
  if (db::Status s = tx.commit(); !s.ok()) return s;

  for (const ExpiredTask& t : expired) {
    srv.metrics.count(TaskEvent::kExpired, t.Kind);
    srv.metrics.count(t.Attempts < t.MaxAttempts ? TaskEvent::kRequeued : TaskEvent::kFailed,
                      t.Kind);
  }
  // Announced only now, so no listener hears of a task that is not queued.
  for (const auto& [id, task] : requeued) srv.notifyQueued(id, task);
  return db::Status::Ok();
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
    db::Status s = reapOnce(*this, ctx);
    if (!s.ok()) logLine("expired lease recovery: " + s.message());
  });
}

}  // namespace vorn::coordinator
