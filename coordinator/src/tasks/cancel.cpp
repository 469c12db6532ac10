// cancel: an operator takes a "queued" or "running" task out of play. In one
// transaction its lease is cleared, the running attempt ends "expired" with
// error_code "cancelled" (the lease was taken back without a verdict on a
// result, as when it runs out), and one "cancelled" event records the status
// it had.
#include "api/metrics.h"
#include "tasks/lifecycle.h"
#include "tasks/task_row.h"

namespace vorn::coordinator::tasks {

// The times travel as epoch microseconds so that the reply does not depend on
// the session's DateStyle or TimeZone; timestamptz holds microseconds, so
// nothing is rounded.
const db::Statement kGetTask{
    "get_task",
    "SELECT id::text, task_type, status::text, COALESCE(result::text, 'null'), "
    "COALESCE(result_hash::text, ''), "
    "(EXTRACT(EPOCH FROM created_at) * 1000000)::bigint, "
    "(EXTRACT(EPOCH FROM updated_at) * 1000000)::bigint "
    "FROM tasks WHERE id = $1::uuid"};

namespace {

// Waits for a result submission or a renewal that holds the row: a result
// committed first leaves the task finished (409); a cancellation committed
// first leaves them no "running" row with their lease, so they get their
// usual 409s. Claims and the reaper skip the row while it is held.
constexpr db::Statement kLockTaskStatus{
    "lock_task_status", "SELECT status::text FROM tasks WHERE id = $1::uuid FOR UPDATE"};

// Runs before the task update, which clears the lease token it matches.
constexpr db::Statement kAttemptCancelled{
    "attempt_cancelled",
    "UPDATE task_attempts SET status = 'expired', finished_at = NOW(), error_code = 'cancelled' "
    "WHERE task_id = $1::uuid AND status = 'running' "
    "AND lease_token = (SELECT lease_token FROM tasks WHERE id = $1::uuid)"};

constexpr db::Statement kTaskCancelled{
    "task_cancelled",
    "UPDATE tasks SET status = 'cancelled', assigned_worker_id = NULL, lease_token = NULL, "
    "lease_expires_at = NULL, updated_at = NOW() "
    "WHERE id = $1::uuid AND status IN ('queued', 'running')"};

constexpr db::Statement kInsertCancelledEvent{
    "insert_cancelled_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, $3, jsonb_build_object('previous_status', $2::text))"};

}  // namespace

Cancelled Lifecycle::cancel(std::string_view id, db::WaitingSince waitingSince) const {
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return {Outcome::kDatabaseError};

  // The task is read again after the lock, so that an already cancelled task
  // answers as it stands without another round trip.
  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t lock = first.add(kLockTaskStatus, id);
  const size_t current = first.add(kGetTask, id);
  std::vector<db::Result> res = conn->run(first);
  if (!res[begin].ok()) return {Outcome::kDatabaseError};
  if (!res[lock].ok()) return {Outcome::kTaskLookupFailed};
  if (res[lock].rows() == 0) return {Outcome::kTaskNotFound};
  const std::optional<TaskStatus> status = parseStatus(res[lock].get(0, 0));
  if (status == TaskStatus::kCancelled) {
    if (!res[current].ok()) return {Outcome::kDatabaseError};
    return {Outcome::kAlreadyCancelled, std::move(res[current])};
  }
  if (status != TaskStatus::kQueued && status != TaskStatus::kRunning) {
    return {Outcome::kAlreadyFinished};
  }

  db::Pipeline second;
  const size_t attempt = second.add(kAttemptCancelled, id);
  const size_t task = second.add(kTaskCancelled, id);
  const size_t event =
      second.add(kInsertCancelledEvent, id, text(*status), text(EventKind::kCancelled));
  const size_t after = second.add(kGetTask, id);
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  if (!w[attempt].ok() || !w[task].ok() || w[task].affected() != 1) {
    return {Outcome::kCancellationFailed};
  }
  if (!w[event].ok()) return {Outcome::kEventRecordingFailed};
  if (!w[after].ok()) return {Outcome::kDatabaseError};
  if (!db::committed(w[commit])) return {Outcome::kCancelCommitFailed};
  if (w[after].rows() == 1) metrics_->count(TaskEvent::kCancelled, w[after].get(0, 1));
  return {Outcome::kCancelled, std::move(w[after])};
}

}  // namespace vorn::coordinator::tasks
