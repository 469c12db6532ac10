// Exact task counts for reports, read from the counts that every statement
// changing a task keeps beside it (table task_counts, kept by triggers on
// tasks), so that no report counts the tasks themselves: its cost stays the
// same however many tasks are stored or queued. SQL fragments, for the
// statements that report them.
#ifndef VORN_COORDINATOR_TASKS_COUNTS_H_
#define VORN_COORDINATOR_TASKS_COUNTS_H_

namespace vorn::coordinator::tasks {

// A scalar subquery: the JSON object {"queued", "running", "succeeded",
// "failed"} of the tasks stored in each status, in that order.
inline constexpr char kTotalsJsonSql[] =
    "(SELECT json_build_object("
    "'queued', COALESCE(sum(n) FILTER (WHERE status = 'queued'), 0)::bigint, "
    "'running', COALESCE(sum(n) FILTER (WHERE status = 'running'), 0)::bigint, "
    "'succeeded', COALESCE(sum(n) FILTER (WHERE status = 'succeeded'), 0)::bigint, "
    "'failed', COALESCE(sum(n) FILTER (WHERE status = 'failed'), 0)::bigint) "
    "FROM task_counts)";

// Scalar subqueries: the tasks queued, and running, now (bigints).
inline constexpr char kQueuedCountSql[] =
    "(SELECT COALESCE(sum(n) FILTER (WHERE status = 'queued'), 0)::bigint FROM task_counts)";
inline constexpr char kRunningCountSql[] =
    "(SELECT COALESCE(sum(n) FILTER (WHERE status = 'running'), 0)::bigint FROM task_counts)";

// A scalar subquery: the tasks stored as cancelled (a bigint).
inline constexpr char kCancelledCountSql[] =
    "(SELECT COALESCE(sum(n) FILTER (WHERE status = 'cancelled'), 0)::bigint FROM task_counts)";

// A query: rows of kind, queued, running (bigints) for each kind with tasks
// queued or running.
inline constexpr char kLiveByKindSql[] =
    "SELECT task_type, "
    "COALESCE(sum(n) FILTER (WHERE status = 'queued'), 0)::bigint, "
    "COALESCE(sum(n) FILTER (WHERE status = 'running'), 0)::bigint "
    "FROM task_counts WHERE status IN ('queued', 'running') GROUP BY task_type "
    "HAVING sum(n) <> 0";

// A statement: folds the connections' own count rows into slot 0, so that
// the counts stay a few rows per status and kind however many connections
// came and went. Rows a transaction in flight holds are left for the next
// fold, so this waits for nobody; a reader sees the counts before or after
// it, never half of it.
inline constexpr char kFoldCountsSql[] =
    "WITH folded AS (DELETE FROM task_counts WHERE ctid IN "
    "(SELECT ctid FROM task_counts WHERE slot <> 0 FOR UPDATE SKIP LOCKED) "
    "RETURNING status, task_type, n) "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, 0, sum(n) FROM folded GROUP BY 1, 2 ORDER BY 1, 2 "
    "ON CONFLICT (status, task_type, slot) DO UPDATE SET n = c.n + EXCLUDED.n";

}  // namespace vorn::coordinator::tasks

#endif  // VORN_COORDINATOR_TASKS_COUNTS_H_
