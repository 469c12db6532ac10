// prune: finished tasks whose retention has run out are deleted with their
// attempts and events, a small batch per short transaction, oldest first.
#include "api/metrics.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator::tasks {

namespace {

// Any fixed number, the same in every coordinator: whoever holds it prunes.
constexpr const char* kPruneLockKey = "7589201846";

// One statement, so a batch is one round trip with BEGIN and COMMIT. The
// advisory lock is tried once (the materialised CTE is an InitPlan, a
// one-time filter); without it the batch selects nothing. The victims come
// from idx_tasks_finished in finishing order, starting at the cursor, so a
// run of batches does not walk again over the index entries of the tasks it
// has deleted. The index's own predicate is repeated so that a generic plan,
// which cannot see $1, can still use the index. Deleting the children in the
// same statement satisfies the foreign keys, which are checked at its end.
constexpr db::Statement kPruneFinished{
    "prune_finished",
    "WITH turn AS MATERIALIZED (SELECT pg_try_advisory_xact_lock($5::bigint) AS mine), "
    "victims AS MATERIALIZED ("
    "SELECT id FROM tasks "
    "WHERE status = $1::task_status AND status NOT IN ('queued', 'running') "
    "AND updated_at <= NOW() - $2::bigint * INTERVAL '1 second' "
    "AND updated_at >= $3::timestamptz AND (SELECT mine FROM turn) "
    "ORDER BY updated_at LIMIT $4::integer "
    "FOR UPDATE SKIP LOCKED), "
    "events AS (DELETE FROM task_events WHERE task_id IN (SELECT id FROM victims)), "
    "attempts AS (DELETE FROM task_attempts WHERE task_id IN (SELECT id FROM victims)), "
    "gone AS (DELETE FROM tasks WHERE id IN (SELECT id FROM victims) RETURNING updated_at) "
    "SELECT count(*), max(updated_at)::text FROM gone"};

}  // namespace

db::Status Lifecycle::prune(db::Connection& conn, TaskStatus status, std::chrono::seconds keep,
                            int limit, PruneCursor* from, int64_t* deleted) const {
  *deleted = 0;
  db::Pipeline p;
  const size_t begin = p.add(db::kBegin);
  const size_t batch = p.add(kPruneFinished, text(status), static_cast<int64_t>(keep.count()),
                             from->finishedFrom, limit, kPruneLockKey);
  const size_t commit = p.add(db::kCommit);
  std::vector<db::Result> r = conn.run(p);
  if (!r[begin].ok()) return r[begin].status();
  if (!r[batch].ok()) return r[batch].status();
  if (!db::committed(r[commit])) {
    return r[commit].ok() ? db::Status::Error("pruning: transaction rolled back")
                          : r[commit].status();
  }
  std::optional<int64_t> n = r[batch].rows() == 1 ? r[batch].get_int(0, 0) : std::nullopt;
  if (!n) return db::Status::Error("pruning: unexpected reply");
  if (*n > 0) {
    from->finishedFrom = std::string(r[batch].get(0, 1));
    metrics_->countPruned(text(status), static_cast<double>(*n));
  }
  *deleted = *n;
  return db::Status::Ok();
}

}  // namespace vorn::coordinator::tasks
