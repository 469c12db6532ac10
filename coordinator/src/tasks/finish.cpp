// finish: a result under a live lease is verified; accepted, the task
// "succeeded"; rejected, it is "queued" again while attempts are left, else
// "failed".
#include <chrono>

#include "api/auth.h"
#include "api/metrics.h"
#include "db/storable.h"
#include "tasks/announce.h"
#include "tasks/lifecycle.h"
#include "vorn/canonical_json.h"
#include "vorn/sha256.h"
#include "vorn/workload.h"

namespace vorn::coordinator::tasks {

namespace {

// Takes the worker by its token hash, to go out with the token lookup.
constexpr db::Statement kLockLeasedTask{
    "lock_leased_task_by_token",
    "SELECT task_type, payload::text, attempts, max_attempts, required_device, "
    "COALESCE(target_worker_id::text, '') "
    "FROM tasks "
    "WHERE id = $1::uuid "
    "AND assigned_worker_id = (SELECT id FROM workers WHERE token_hash = $2) "
    "AND lease_token = $3::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "FOR UPDATE"};

constexpr db::Statement kAttemptSucceeded{
    "attempt_succeeded",
    "UPDATE task_attempts SET status = 'succeeded', finished_at = NOW(), result_hash = $3 "
    "WHERE task_id = $1::uuid AND lease_token = $2::uuid"};

// Either outcome finishes the task only while its lease lives by the
// database's clock, the one that set the lease end: the coordinator's own
// clock may be off. Verification can outlast the lease, so this is checked
// again here, after it.
constexpr db::Statement kTaskSucceeded{
    "task_succeeded",
    "UPDATE tasks SET status = 'succeeded', result = $2::jsonb, result_hash = $3, "
    "assigned_worker_id = NULL, lease_token = NULL, lease_expires_at = NULL, "
    "completed_at = NOW(), updated_at = NOW() "
    "WHERE id = $1::uuid AND lease_expires_at > clock_timestamp()"};

// Sent after the task update, in the same flush as the COMMIT: fails the
// transaction (division by zero) when that update found the lease run out,
// so that the COMMIT rolls back instead. The row lock keeps anyone else from
// clearing the lease meanwhile.
constexpr db::Statement kTaskFinished{
    "task_finished_guard",
    "SELECT 1 / count(*)::integer FROM tasks WHERE id = $1::uuid AND lease_token IS NULL"};

constexpr db::Statement kCreditWorker{
    "credit_worker",
    "UPDATE workers SET tasks_completed = tasks_completed + 1, updated_at = NOW() "
    "WHERE id = $1::uuid"};

constexpr db::Statement kInsertSucceededEvent{
    "insert_succeeded_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, $4, "
    "jsonb_build_object('worker_id', $2::text, 'result_hash', $3::text))"};

constexpr db::Statement kAttemptFailed{
    "attempt_failed",
    "UPDATE task_attempts SET status = 'failed', finished_at = NOW(), "
    "error_code = 'invalid_result' "
    "WHERE task_id = $1::uuid AND lease_token = $2::uuid"};

constexpr db::Statement kTaskRejected{
    "task_rejected",
    "UPDATE tasks SET status = $2::task_status, assigned_worker_id = NULL, lease_token = NULL, "
    "lease_expires_at = NULL, last_error = 'invalid result', updated_at = NOW() "
    "WHERE id = $1::uuid AND lease_expires_at > clock_timestamp()"};

constexpr db::Statement kInsertVerificationFailedEvent{
    "insert_verification_failed_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, $2, jsonb_build_object('reason', 'invalid_result'))"};

}  // namespace

// The task row the first round trip locked.
struct Lifecycle::Locked {
  std::string workerID;
  std::string kind;
  int64_t attempts = 0;  // already counts this attempt
  int64_t maxAttempts = 0;
  QueuedTask asQueued;
};

Finished Lifecycle::finish(const Submission& s, db::WaitingSince waitingSince) const {
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return {Outcome::kWorkerAuthFailed};

  // One round trip: the token lookup, BEGIN and the locked task row (which
  // waits for a lock another session holds).
  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t who = first.add(kWorkerByTokenHash, s.tokenHash);
  const size_t lock = first.add(kLockLeasedTask, s.taskID, s.tokenHash, s.leaseToken);
  std::vector<db::Result> res = conn->run(first);
  std::optional<std::string> workerID = workerIdOf(res[who]);
  if (!workerID) {
    return {res[who].ok() ? Outcome::kUnknownWorker : Outcome::kWorkerAuthFailed};
  }
  auto end = [&workerID](Outcome o) { return Finished{o, workerID}; };
  if (!res[begin].ok()) return end(Outcome::kDatabaseError);
  const db::Result& row = res[lock];
  if (!row.ok()) return end(Outcome::kTaskLookupFailed);
  if (row.rows() == 0) return end(Outcome::kLeaseGone);
  std::optional<int64_t> attempts = row.get_int(0, 2);
  std::optional<int64_t> maxAttempts = row.get_int(0, 3);
  if (!attempts || !maxAttempts) return end(Outcome::kTaskLookupFailed);
  Locked task{*workerID, std::string(row.get(0, 0)), *attempts, *maxAttempts,
              QueuedTask{std::string(row.get(0, 0)), std::string(row.get(0, 4)),
                         std::string(row.get(0, 5))}};

  const auto verifyStart = std::chrono::steady_clock::now();
  const bool accepted = verifyResult(task.kind, row.get(0, 1), s.result);
  metrics_->observeVerification(task.kind, std::chrono::steady_clock::now() - verifyStart);
  return accepted ? finishAccepted(conn, s, task) : finishRejected(conn, s, task);
}

// The task updates below refuse a lease that ran out during verification;
// the guard after them then fails the transaction, so nothing is written.
// Each finish is the second round trip: every write, the guard and the COMMIT.
Finished Lifecycle::finishAccepted(db::PooledConnection& conn, const Submission& s,
                                   const Locked& task) const {
  auto end = [&task](Outcome o) { return Finished{o, task.workerID}; };
  // Verification reads 0e-1000000 as zero, but jsonb cannot hold it.
  if (!db::jsonb_storable(s.result)) return end(Outcome::kInvalidResult);
  std::string canonical;
  canonical.reserve(s.resultBytes);
  append_canonical(canonical, s.result);
  std::string resultHash = sha256_hex(canonical);

  db::Pipeline second;
  const size_t attempt = second.add(kAttemptSucceeded, s.taskID, s.leaseToken, resultHash);
  const size_t done = second.add(kTaskSucceeded, s.taskID, std::move(canonical), resultHash);
  const size_t guard = second.add(kTaskFinished, s.taskID);
  const size_t credit = second.add(kCreditWorker, task.workerID);
  const size_t event = second.add(kInsertSucceededEvent, s.taskID, task.workerID, resultHash,
                                  text(EventKind::kSucceeded));
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  if (!w[attempt].ok()) return end(Outcome::kAttemptCompletionFailed);
  if (!w[done].ok()) return end(Outcome::kTaskCompletionFailed);
  if (w[done].affected() != 1) return end(Outcome::kExpiredDuringVerification);
  if (!w[guard].ok()) return end(Outcome::kTaskCompletionFailed);
  if (!w[credit].ok()) return end(Outcome::kWorkerStatisticsFailed);
  if (!w[event].ok()) return end(Outcome::kEventUpdateFailed);
  if (!db::committed(w[commit])) return end(Outcome::kCommitFailed);
  metrics_->count(TaskEvent::kSucceeded, task.kind);
  return {Outcome::kAccepted, task.workerID, std::move(resultHash), TaskStatus::kSucceeded};
}

Finished Lifecycle::finishRejected(db::PooledConnection& conn, const Submission& s,
                                   const Locked& task) const {
  auto end = [&task](Outcome o) { return Finished{o, task.workerID}; };
  const bool requeued = task.attempts < task.maxAttempts;
  const TaskStatus status = requeued ? TaskStatus::kQueued : TaskStatus::kFailed;

  db::Pipeline second;
  const size_t attempt = second.add(kAttemptFailed, s.taskID, s.leaseToken);
  const size_t done = second.add(kTaskRejected, s.taskID, text(status));
  const size_t guard = second.add(kTaskFinished, s.taskID);
  const size_t event =
      second.add(kInsertVerificationFailedEvent, s.taskID, text(EventKind::kVerificationFailed));
  if (requeued) second.add(kNotifyQueued, s.taskID, waiters_->origin());
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  if (!w[attempt].ok()) return end(Outcome::kAttemptUpdateFailed);
  if (!w[done].ok()) return end(Outcome::kTaskUpdateFailed);
  if (w[done].affected() != 1) return end(Outcome::kExpiredDuringVerification);
  if (!w[guard].ok()) return end(Outcome::kTaskUpdateFailed);
  if (!w[event].ok()) return end(Outcome::kEventUpdateFailed);
  if (!db::committed(w[commit])) return end(Outcome::kCommitFailed);
  conn = db::PooledConnection();
  metrics_->count(TaskEvent::kRejected, task.kind);
  metrics_->count(requeued ? TaskEvent::kRequeued : TaskEvent::kFailed, task.kind);

  if (requeued) announceQueued(s.taskID, task.asQueued);
  return {Outcome::kRejected, task.workerID, {}, status};
}

}  // namespace vorn::coordinator::tasks
