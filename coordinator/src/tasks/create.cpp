// create: a new task, "queued", with its "created" event.
#include "api/metrics.h"
#include "tasks/announce.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"

namespace vorn::coordinator::tasks {

namespace {

// The id comes from the coordinator, so that the event insert needs no reply
// and both go out with BEGIN and COMMIT in one round trip.
constexpr db::Statement kInsertTask{
    "insert_task_with_id",
    "INSERT INTO tasks (id, task_type, required_device, payload, payload_hash, priority, "
    "max_attempts, target_worker_id, idempotency_key) "
    "VALUES ($1::uuid, $2, $3, $4::jsonb, $5, $6, $7, $8::uuid, $9) "
    "ON CONFLICT (idempotency_key) DO NOTHING "
    "RETURNING id::text"};

// The task that an earlier request with the same key created, if it is the
// same task.
constexpr db::Statement kFindIdempotentTask{
    "find_idempotent_task",
    "SELECT id::text, status::text FROM tasks "
    "WHERE idempotency_key = $1 AND task_type = $2 AND required_device = $3 "
    "AND payload_hash = $4 AND target_worker_id IS NOT DISTINCT FROM $5::uuid "
    "AND priority = $6 AND max_attempts = $7"};

constexpr db::Statement kInsertCreatedEvent{
    "insert_created_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, $2, jsonb_build_object('source', 'api'))"};

}  // namespace

Created Lifecycle::create(NewTask t, db::WaitingSince waitingSince) const {
  std::optional<std::string> newID = timeOrderedUUID();
  if (!newID) return {Outcome::kTaskCreationFailed};
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return {Outcome::kDatabaseError};

  // One round trip. When the idempotency key is taken, the insert writes
  // nothing, the lookup finds the earlier task and the event insert fails
  // for want of its task, so the COMMIT rolls back.
  db::Pipeline p;
  const size_t begin = p.add(db::kBegin);
  const size_t insert = p.add(kInsertTask, *newID, t.kind, t.device, std::move(t.canonicalPayload),
                              t.payloadHash, t.priority, t.maxAttempts, t.target, t.idempotencyKey);
  std::optional<size_t> find;
  if (t.idempotencyKey) {
    find = p.add(kFindIdempotentTask, t.idempotencyKey, t.kind, t.device, t.payloadHash, t.target,
                 t.priority, t.maxAttempts);
  }
  const size_t event = p.add(kInsertCreatedEvent, *newID, text(EventKind::kCreated));
  p.add(kNotifyQueued, *newID, waiters_->origin());
  const size_t commit = p.add(db::kCommit);
  std::vector<db::Result> res = conn->run(p);

  if (!res[begin].ok()) return {Outcome::kDatabaseError};
  const db::Result& ins = res[insert];
  if (!ins.ok()) {
    if (ins.status().IsForeignKeyViolation()) return {Outcome::kTargetNotRegistered};
    return {Outcome::kTaskCreationFailed};
  }
  if (ins.rows() == 0 && find) {
    // The key is taken; the transaction wrote nothing and is rolled back.
    const db::Result& found = res[*find];
    if (!found.ok()) return {Outcome::kTaskLookupFailed};
    if (found.rows() == 0) return {Outcome::kKeyUsedForOtherTask};
    std::optional<TaskStatus> status = parseStatus(found.get(0, 1));
    if (!status) return {Outcome::kTaskLookupFailed};
    return {Outcome::kSameTask, std::string(found.get(0, 0)), *status};
  }
  if (ins.rows() != 1) return {Outcome::kTaskCreationFailed};
  std::string taskID(ins.get(0, 0));

  if (!res[event].ok()) return {Outcome::kEventCreationFailed};
  if (!db::committed(res[commit])) return {Outcome::kTaskCommitFailed};
  conn = db::PooledConnection();
  metrics_->count(TaskEvent::kCreated, t.kind);

  announceQueued(taskID, QueuedTask{t.kind, t.device, t.target.value_or("")});
  return {Outcome::kCreated, std::move(taskID)};
}

}  // namespace vorn::coordinator::tasks
