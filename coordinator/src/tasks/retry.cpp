// retry: an operator queues a "failed" or "cancelled" task again. In one
// transaction it gets a fresh attempt budget (attempts 0, max_attempts as it
// was) and one "retried" event recording the status it had; after the commit
// it is announced like any other queued task.
//
// last_error is kept: it stays the reason of the last failed attempt, as it
// does for a task that was rejected once and then accepted, until a new
// attempt fails. The history of attempts and events is kept too.
#include "tasks/announce.h"
#include "tasks/lifecycle.h"
#include "tasks/task_row.h"

namespace vorn::coordinator::tasks {

namespace {

// The row lock orders the retry after a cancellation or a submission that
// holds the task; what they left decides the answer.
constexpr db::Statement kLockTaskForRetry{
    "lock_task_for_retry",
    "SELECT status::text, task_type, required_device, COALESCE(target_worker_id::text, '') "
    "FROM tasks WHERE id = $1::uuid FOR UPDATE"};

// A failed or cancelled task holds no lease already; clearing the lease
// columns again keeps the queued row as a claim expects it whatever wrote
// the row before.
constexpr db::Statement kTaskRetried{
    "task_retried",
    "UPDATE tasks SET status = 'queued', attempts = 0, assigned_worker_id = NULL, "
    "lease_token = NULL, lease_expires_at = NULL, updated_at = NOW() "
    "WHERE id = $1::uuid AND status IN ('failed', 'cancelled')"};

constexpr db::Statement kInsertRetriedEvent{
    "insert_retried_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, $3, jsonb_build_object('previous_status', $2::text))"};

}  // namespace

Retried Lifecycle::retry(std::string_view id, db::WaitingSince waitingSince) const {
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return {Outcome::kDatabaseError};

  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t lock = first.add(kLockTaskForRetry, id);
  std::vector<db::Result> res = conn->run(first);
  if (!res[begin].ok()) return {Outcome::kDatabaseError};
  if (!res[lock].ok()) return {Outcome::kTaskLookupFailed};
  if (res[lock].rows() == 0) return {Outcome::kTaskNotFound};
  const std::optional<TaskStatus> status = parseStatus(res[lock].get(0, 0));
  if (status == TaskStatus::kSucceeded) return {Outcome::kAlreadySucceeded};
  if (status != TaskStatus::kFailed && status != TaskStatus::kCancelled) {
    return {Outcome::kTaskNotFinished};
  }

  const std::string taskID(id);
  db::Pipeline second;
  const size_t task = second.add(kTaskRetried, id);
  const size_t event =
      second.add(kInsertRetriedEvent, id, text(*status), text(EventKind::kRetried));
  // Other coordinators' waiting claims hear of it with the commit.
  const size_t notice = second.add(kNotifyQueued, id, waiters_->origin());
  const size_t after = second.add(kGetTask, id);
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  if (!w[task].ok() || w[task].affected() != 1) return {Outcome::kRetryFailed};
  if (!w[event].ok()) return {Outcome::kEventRecordingFailed};
  if (!w[notice].ok() || !w[after].ok()) return {Outcome::kDatabaseError};
  if (!db::committed(w[commit])) return {Outcome::kRetryCommitFailed};

  announceQueued(taskID,
                 QueuedTask{std::string(res[lock].get(0, 1)), std::string(res[lock].get(0, 2)),
                            std::string(res[lock].get(0, 3))});
  return {Outcome::kRetried, std::move(w[after])};
}

}  // namespace vorn::coordinator::tasks
