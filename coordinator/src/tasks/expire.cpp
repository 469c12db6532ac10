// expire: the reaper's sweep. A lease that ran out closes its attempt as
// "expired" and puts the task back into the queue, or fails it once its
// attempts are used up; workers whose heartbeats stopped are marked
// "offline" in the same transaction.
#include <utility>
#include <vector>

#include "api/metrics.h"
#include "api/workers.h"
#include "db/sql_text.h"
#include "tasks/announce.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator::tasks {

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
    "VALUES ($1::uuid, $2, '{}'::jsonb)"};

constexpr auto kMarkStaleWorkersSql = db::joinSql(
    "UPDATE workers SET status = 'offline', updated_at = NOW() "
    "WHERE last_heartbeat_at < NOW() - ",
    kLivenessWindowSql, " AND status <> 'offline'");
constexpr db::Statement kMarkStaleWorkers{"reaper_mark_stale_workers", kMarkStaleWorkersSql.data()};

// One expired lease, as the sweep collects it before changing anything.
struct ExpiredTask {
  std::string id;
  std::string leaseToken;
  int64_t attempts = 0;  // already counts the expired attempt
  int64_t maxAttempts = 0;
  std::string kind;
};

// What a statement of a sweep sees once the run context has ended: the sweep
// stops there and the transaction is rolled back.
db::Status cancelledSweep() {
  return db::Status::Error("context canceled");
}

db::Status collectExpired(db::Transaction& tx, std::vector<ExpiredTask>* out) {
  db::Result r = tx.exec(kSelectExpired);
  if (!r.ok()) return r.status();
  out->reserve(r.rows());
  for (int i = 0; i < r.rows(); ++i) {
    std::optional<int64_t> attempts = r.get_int(i, 2);
    std::optional<int64_t> maxAttempts = r.get_int(i, 3);
    if (r.is_null(i, 0) || r.is_null(i, 1) || !attempts || !maxAttempts) {
      return db::Status::Error("reading expired task: unexpected NULL or malformed value");
    }
    out->push_back(ExpiredTask{std::string(r.get(i, 0)), std::string(r.get(i, 1)), *attempts,
                               *maxAttempts, std::string(r.get(i, 4))});
  }
  return db::Status::Ok();
}

}  // namespace

db::Status Lifecycle::expire(const RunContext& ctx) const {
  if (ctx.cancelled()) return cancelledSweep();
  db::Transaction tx = pool_->begin();
  if (!tx.ok()) return tx.status();

  std::vector<ExpiredTask> expired;
  if (db::Status s = collectExpired(tx, &expired); !s.ok()) return s;

  std::vector<std::pair<std::string, QueuedTask>> requeued;  // by task id
  for (const ExpiredTask& t : expired) {
    if (ctx.cancelled()) return cancelledSweep();
    db::Result r = tx.exec(kExpireAttempt, {t.id, t.leaseToken});
    if (!r.ok()) return r.status();
    const bool again = t.attempts < t.maxAttempts;
    r = tx.exec(kReleaseTask, {t.id, text(again ? TaskStatus::kQueued : TaskStatus::kFailed)});
    if (!r.ok()) return r.status();
    std::optional<QueuedTask> queued;
    if (again && r.rows() == 1) {
      queued =
          QueuedTask{std::string(r.get(0, 0)), std::string(r.get(0, 1)), std::string(r.get(0, 2))};
    }
    r = tx.exec(kLeaseExpiredEvent, {t.id, text(EventKind::kLeaseExpired)});
    if (!r.ok()) return r.status();
    if (queued) {
      r = tx.exec(kNotifyQueued, {t.id, waiters_->origin()});
      if (!r.ok()) return r.status();
      requeued.emplace_back(t.id, std::move(*queued));
    }
  }

  if (ctx.cancelled()) return cancelledSweep();
  db::Result r = tx.exec(kMarkStaleWorkers);
  if (!r.ok()) return r.status();

  if (ctx.cancelled()) return cancelledSweep();
  if (db::Status s = tx.commit(); !s.ok()) return s;

  for (const ExpiredTask& t : expired) {
    metrics_->count(TaskEvent::kExpired, t.kind);
    metrics_->count(t.attempts < t.maxAttempts ? TaskEvent::kRequeued : TaskEvent::kFailed, t.kind);
  }
  // Announced only now, so no listener hears of a task that is not queued.
  for (const auto& [id, task] : requeued) announceQueued(id, task);
  return db::Status::Ok();
}

}  // namespace vorn::coordinator::tasks
