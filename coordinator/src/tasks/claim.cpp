// claim: the best queued task a worker may and can run becomes "running"
// under a fresh lease, with a "running" attempt and a "claimed" event.
#include "api/auth.h"
#include "api/metrics.h"
#include "api/workers.h"
#include "db/sql_text.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"
#include "vorn/rfc3339.h"

namespace vorn::coordinator::tasks {

namespace {

// The claim's statements take the worker by its token hash, so that they go
// out with the token lookup in one round trip.
constexpr auto kWorkerActiveSql = db::joinSql(
    "SELECT EXISTS (SELECT 1 FROM workers WHERE token_hash = $1 AND revoked_at IS NULL "
    "AND last_heartbeat_at > NOW() - ",
    kLivenessWindowSql, ")");
constexpr db::Statement kWorkerActive{"worker_active_by_token", kWorkerActiveSql.data()};

// Highest priority first, then oldest, among the tasks this worker may take.
// The queue (table task_queue: the queued tasks only) is walked by route:
// each kind the worker runs on each device it has (or "either"), untargeted
// or targeted at it; each route's head is one index probe, so tasks of other
// routes, however many, cost nothing. The routes are tried best head first:
// the head itself by its id, and only when another claim holds it, a walk
// of its route to the first task nobody else holds. So concurrent claims
// never wait for each other or take the same task, and only the task taken
// is locked (its queue row and its row, so that a cancel waits for the
// claim, never the other way round). The payload is read only for the
// chosen task. A worker that is unknown, revoked or not active picks (and
// locks) nothing.
//
// The head probes read the task id, which keeps them plain index scans: an
// index-only scan keeps its page pinned to the end of the statement, and the
// reaper's vacuum of the queue waits for every leaf page to be unpinned.
// Nothing here filters tasks by status: a queue row exists exactly while its
// task is queued, and a filter on the tasks' status would invite the planner
// to walk the status index of the whole history.
constexpr auto kSelectClaimableSql = db::joinSql(
    "WITH w AS (SELECT id FROM workers WHERE token_hash = $1 AND revoked_at IS NULL "
    "AND last_heartbeat_at > NOW() - ",
    kLivenessWindowSql,
    "), "
    "caps AS (SELECT c.capability FROM worker_capabilities c JOIN w ON c.worker_id = w.id), "
    "routes AS (SELECT k.capability AS kind, d.device FROM caps k, "
    "(SELECT capability AS device FROM caps WHERE capability IN ('cpu', 'gpu') "
    "UNION ALL SELECT 'either') d "
    "WHERE k.capability NOT IN ('cpu', 'gpu')), "
    "heads AS ("
    "SELECT r.kind, r.device, NULL::uuid AS target, h.task_id, h.priority, h.created_at "
    "FROM routes r, LATERAL (SELECT q.task_id, q.priority, q.created_at FROM task_queue q "
    "WHERE q.target_worker_id IS NULL AND q.task_type = r.kind AND q.required_device = r.device "
    "ORDER BY q.priority DESC, q.created_at LIMIT 1) h "
    "UNION ALL "
    "SELECT r.kind, r.device, w.id, h.task_id, h.priority, h.created_at "
    "FROM routes r, w, LATERAL (SELECT q.task_id, q.priority, q.created_at FROM task_queue q "
    "WHERE q.target_worker_id = w.id AND q.task_type = r.kind AND q.required_device = r.device "
    "ORDER BY q.priority DESC, q.created_at LIMIT 1) h), "
    "picked AS ("
    "SELECT COALESCE(f.id, o.id, m.id) AS id "
    "FROM (SELECT * FROM heads ORDER BY priority DESC, created_at) h "
    "LEFT JOIN LATERAL (SELECT t.id FROM task_queue q JOIN tasks t ON t.id = q.task_id "
    "WHERE q.task_id = h.task_id AND t.attempts < t.max_attempts "
    "FOR UPDATE OF q, t SKIP LOCKED) f ON true "
    "LEFT JOIN LATERAL (SELECT t.id FROM task_queue q JOIN tasks t ON t.id = q.task_id "
    "WHERE f.id IS NULL AND h.target IS NULL AND q.target_worker_id IS NULL "
    "AND q.task_type = h.kind AND q.required_device = h.device "
    "AND t.attempts < t.max_attempts "
    "ORDER BY q.priority DESC, q.created_at LIMIT 1 FOR UPDATE OF q, t SKIP LOCKED) o ON true "
    "LEFT JOIN LATERAL (SELECT t.id FROM task_queue q JOIN tasks t ON t.id = q.task_id "
    "WHERE f.id IS NULL AND q.target_worker_id = h.target "
    "AND q.task_type = h.kind AND q.required_device = h.device "
    "AND t.attempts < t.max_attempts "
    "ORDER BY q.priority DESC, q.created_at LIMIT 1 FOR UPDATE OF q, t SKIP LOCKED) m ON true "
    "WHERE COALESCE(f.id, o.id, m.id) IS NOT NULL "
    "LIMIT 1) "
    "SELECT t.id::text, t.task_type, t.required_device, t.payload::text, t.payload_hash "
    "FROM tasks t JOIN picked p ON t.id = p.id");
constexpr db::Statement kSelectClaimable{"select_claimable_task_by_token",
                                         kSelectClaimableSql.data()};

// What a long-poll claim that found nothing waits for: tasks of these kinds
// and devices.
constexpr db::Statement kCapabilitiesByToken{
    "capabilities_by_token",
    "SELECT c.capability FROM worker_capabilities c JOIN workers w ON w.id = c.worker_id "
    "WHERE w.token_hash = $1"};

// The lease token comes from the coordinator and the attempt number from the
// row itself, so the writes after the selection need no reply of each other
// and go out together with the COMMIT. Lease times travel as epoch
// microseconds so that no text format of the server's time zone setting is
// involved.
constexpr db::Statement kAssignTask{
    "assign_task_with_token",
    "UPDATE tasks SET status = 'running', assigned_worker_id = $3::uuid, "
    "lease_token = $4::uuid, "
    "lease_expires_at = NOW() + ($2::integer * INTERVAL '1 second'), "
    "attempts = attempts + 1, updated_at = NOW() "
    "WHERE id = $1::uuid "
    "RETURNING (EXTRACT(EPOCH FROM lease_expires_at) * 1000000)::bigint, attempts"};

constexpr db::Statement kInsertAttempt{
    "insert_attempt_numbered",
    "INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
    "VALUES ($1::uuid, $2::uuid, (SELECT attempts FROM tasks WHERE id = $1::uuid), $3::uuid, "
    "'running')"};

constexpr db::Statement kInsertClaimedEvent{
    "insert_claimed_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, $3, jsonb_build_object('worker_id', $2::text, "
    "'attempt', (SELECT attempts FROM tasks WHERE id = $1::uuid)))"};

}  // namespace

// The first round trip's findings: either an end (outcome set) or the task
// chosen and locked inside the open transaction.
struct Lifecycle::Picked {
  std::optional<Outcome> end;
  std::optional<std::string> workerID;
  std::vector<std::string> capabilities;
  ClaimedTask task;
};

Claimed Lifecycle::claim(const std::string& tokenHash, bool withCapabilities,
                         db::WaitingSince waitingSince) const {
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return {Outcome::kWorkerAuthFailed};
  Picked picked = pick(conn, tokenHash, withCapabilities);
  if (picked.end) {
    return {*picked.end, std::move(picked.workerID), std::move(picked.capabilities)};
  }
  return assign(conn, std::move(picked));
}

// One round trip: the token lookup, the activity check, BEGIN and the
// selection. Each answers in this order, as if they ran one by one.
Lifecycle::Picked Lifecycle::pick(db::PooledConnection& conn, const std::string& tokenHash,
                                  bool withCapabilities) const {
  Picked out;
  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t who = first.add(kWorkerByTokenHash, tokenHash);
  const size_t active = first.add(kWorkerActive, tokenHash);
  const size_t select = first.add(kSelectClaimable, tokenHash);
  std::optional<size_t> caps;
  if (withCapabilities) caps = first.add(kCapabilitiesByToken, tokenHash);
  std::vector<db::Result> res = conn->run(first);
  auto end = [&out](Outcome o) {
    out.end = o;
    return std::move(out);
  };

  out.workerID = workerIdOf(res[who]);
  if (!out.workerID)
    return end(res[who].ok() ? Outcome::kUnknownWorker : Outcome::kWorkerAuthFailed);
  if (!res[active].ok() || res[active].rows() != 1 || res[active].get(0, 0) != "t") {
    return end(Outcome::kWorkerNotActive);
  }
  if (!res[begin].ok()) return end(Outcome::kDatabaseError);
  const db::Result& sel = res[select];
  if (!sel.ok()) return end(Outcome::kSelectionFailed);
  if (sel.rows() == 0) {
    if (caps) {
      // A waiting claim needs them; without them it could never be woken.
      if (!res[*caps].ok()) return end(Outcome::kSelectionFailed);
      for (int i = 0; i < res[*caps].rows(); ++i) {
        out.capabilities.emplace_back(res[*caps].get(i, 0));
      }
    }
    return end(Outcome::kNoTask);
  }
  out.task.task_id = sel.get(0, 0);
  out.task.kind = sel.get(0, 1);
  out.task.required_device = sel.get(0, 2);
  out.task.payload = sel.get(0, 3);
  out.task.payload_hash = sel.get(0, 4);
  return out;
}

// The second round trip: the writes and the COMMIT, which does not wait for
// the WAL flush. A claim lost in a crash leaves the task queued, and its
// worker's result is refused for want of the lease; an accepted result
// commits durably and so flushes the claim before it with its own.
Claimed Lifecycle::assign(db::PooledConnection& conn, Picked picked) const {
  Claimed out{Outcome::kClaimed, std::move(picked.workerID)};
  const std::string& workerID = *out.workerID;
  ClaimedTask& task = out.task;
  task = std::move(picked.task);
  auto fail = [&out](Outcome o) {
    out.outcome = o;
    return std::move(out);
  };
  std::optional<std::string> leaseToken = timeOrderedUUID();
  if (!leaseToken) return fail(Outcome::kAssignmentFailed);

  db::Pipeline second;
  const size_t assign = second.add(kAssignTask, task.task_id, leaseSeconds_, workerID, *leaseToken);
  const size_t attempt = second.add(kInsertAttempt, task.task_id, workerID, *leaseToken);
  const size_t event =
      second.add(kInsertClaimedEvent, task.task_id, workerID, text(EventKind::kClaimed));
  second.add(db::kCommitWithoutFlush);
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  const db::Result& upd = w[assign];
  if (!upd.ok() || upd.rows() != 1) return fail(Outcome::kAssignmentFailed);
  std::optional<int64_t> leaseEnd = upd.get_int(0, 0);
  std::optional<int64_t> attemptNo = upd.get_int(0, 1);
  if (!leaseEnd || !attemptNo) return fail(Outcome::kAssignmentFailed);
  if (!w[attempt].ok()) return fail(Outcome::kAttemptRecordingFailed);
  if (!w[event].ok()) return fail(Outcome::kEventRecordingFailed);
  if (!db::committed(w[commit])) return fail(Outcome::kClaimCommitFailed);
  conn = db::PooledConnection();
  metrics_->count(TaskEvent::kClaimed, task.kind);

  // Both numbers are positive: a lease of 10 s or more, at most 10 attempts.
  task.lease_token = std::move(*leaseToken);
  task.lease_expires_at = rfc3339_micros(*leaseEnd);
  task.lease_seconds = static_cast<uint64_t>(leaseSeconds_);
  task.attempt = static_cast<uint32_t>(*attemptNo);
  return out;
}

}  // namespace vorn::coordinator::tasks
