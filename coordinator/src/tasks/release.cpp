// release: a worker that stops before its task is done hands the lease back,
// and the task returns to the queue at once instead of waiting for the
// reaper; so does the coordinator itself for a claim whose reply it could
// not deliver.
#include "api/metrics.h"
#include "app/log.h"
#include "db/sql_text.h"
#include "tasks/announce.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator::tasks {

namespace {

// One statement, so one transaction: the task goes back to "queued", the
// attempt row ends as "expired" with the error code "released", and the
// "released" event is written. The conditions are the renewal's: only the
// holder of a live lease can hand it back. The attempt and event statements
// see the task only through `released`, so they write nothing when the lease
// was not there.
//
// A hand-back is not a failure, so the claim's attempt is given back and does
// not use up max_attempts; but only for as many releases as the task has
// attempts, or a worker that claims and releases one task without end would
// keep it alive for ever. Past that, a release counts as an expired attempt,
// written as the reaper writes one: the task is queued again while attempts
// are left and "failed" once they are used up, with the reaper's last_error.
// The earlier releases are counted through the primary key's task_id prefix;
// a task has only a few attempts.
constexpr auto kReleaseLeaseSql = db::joinSql(
    "WITH earlier AS ("
    "SELECT count(*) AS releases FROM task_attempts "
    "WHERE task_id = $1::uuid AND error_code = 'released'), "
    "released AS ("
    "UPDATE tasks t SET "
    "status = (CASE WHEN e.releases < t.max_attempts OR t.attempts < t.max_attempts "
    "THEN 'queued' ELSE 'failed' END)::task_status, "
    "attempts = CASE WHEN e.releases < t.max_attempts THEN t.attempts - 1 ELSE t.attempts END, "
    "last_error = CASE WHEN e.releases < t.max_attempts THEN t.last_error "
    "ELSE 'worker lease expired' END, "
    "assigned_worker_id = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = NOW() "
    "FROM earlier e "
    "WHERE t.id = $1::uuid AND t.assigned_worker_id = $2::uuid AND t.lease_token = $3::uuid "
    "AND t.status = 'running' AND t.lease_expires_at > clock_timestamp() "
    "RETURNING t.id, t.task_type, t.required_device, t.target_worker_id, t.status, "
    "CASE WHEN e.releases < t.max_attempts THEN t.attempts + 1 ELSE t.attempts END "
    "AS attempt_no), "
    "ended AS ("
    "UPDATE task_attempts a SET status = 'expired', finished_at = NOW(), "
    "error_code = 'released' "
    "FROM released r WHERE a.task_id = r.id AND a.lease_token = $3::uuid "
    "AND a.status = 'running' RETURNING a.task_id), "
    "event AS ("
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "SELECT id, $5::text, jsonb_build_object('worker_id', $2::text, 'attempt', attempt_no) "
    "FROM released RETURNING task_id) "
    "SELECT task_type, required_device, COALESCE(target_worker_id::text, ''), status::text, "
    // Other coordinators' waiting claims hear of a queued task with the
    // commit; $4 is the notice's origin.
    "(SELECT pg_notify('",
    kQueuedChannel, "', $4", kNoticeFieldsSql,
    ") WHERE status = 'queued') "
    "FROM released");
constexpr db::Statement kReleaseLease{"release_lease_bounded", kReleaseLeaseSql.data()};

}  // namespace

Outcome Lifecycle::release(const std::string& taskID, const std::string& workerID,
                           const std::string& leaseToken) const {
  db::Result res = pool_->exec(kReleaseLease, {taskID, workerID, leaseToken, waiters_->origin(),
                                               text(EventKind::kReleased)});
  if (!res.ok()) return Outcome::kReleaseFailed;
  if (res.rows() != 1) return Outcome::kLeaseInvalid;

  const std::string kind(res.get(0, 0));
  metrics_->count(TaskEvent::kReleased, kind);
  if (parseStatus(res.get(0, 3)) == TaskStatus::kQueued) {
    announceQueued(taskID,
                   QueuedTask{kind, std::string(res.get(0, 1)), std::string(res.get(0, 2))});
  } else {
    metrics_->count(TaskEvent::kFailed, kind);
  }
  return Outcome::kReleased;
}

void Lifecycle::releaseUndelivered(const std::string& taskID, const std::string& workerID,
                                   const std::string& leaseToken) const {
  if (release(taskID, workerID, leaseToken) == Outcome::kReleaseFailed) {
    logLine("undelivered claim of task " + taskID + ": lease hand-back failed");
  }
}

}  // namespace vorn::coordinator::tasks
