// Inside the lifecycle room: how a transition that leaves a task "queued"
// tells other coordinators on the same database. The notice goes out as a
// NOTIFY inside the transaction, so that it is delivered with the commit and
// never for a task that was rolled back.
#ifndef VORN_COORDINATOR_TASKS_ANNOUNCE_H_
#define VORN_COORDINATOR_TASKS_ANNOUNCE_H_

#include "api/claim_waiters.h"
#include "db/pool.h"

namespace vorn::coordinator::tasks {

// The notice's payload, "origin kind device target" (ClaimWaiters::
// foreignNotice reads it back), as SQL over a row with the columns of
// `tasks`: written after the SQL text of the origin, so that a statement
// reads "pg_notify('vorn_queued', $N" + kNoticeFieldsSql + ")". The one
// place that builds it; every statement that sends the notice splices it.
inline constexpr char kNoticeFieldsSql[] =
    " || ' ' || task_type || ' ' || required_device || ' ' || "
    "COALESCE(target_worker_id::text, '')";

// $1 the task id, $2 ClaimWaiters::origin(). Sends the notice for the task
// when, inside the transaction, it is "queued".
extern const db::Statement kNotifyQueued;

}  // namespace vorn::coordinator::tasks

#endif  // VORN_COORDINATOR_TASKS_ANNOUNCE_H_
