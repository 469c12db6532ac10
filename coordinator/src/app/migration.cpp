#include "app/migration.h"

namespace vorn::coordinator {

const char* const kMigration =
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS target_worker_id UUID REFERENCES workers(id);"
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS idempotency_key TEXT;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_idempotency_key ON tasks(idempotency_key);"
    // For POST /v1/tasks/{id}/cancel. Nothing in this script uses the value,
    // which a transaction cannot do before the one that added it commits.
    "ALTER TYPE task_status ADD VALUE IF NOT EXISTS 'cancelled';"
    // The pruner's walk over finished tasks by finishing time. The predicate
    // names the live statuses, not the final ones: 'cancelled' may have been
    // added just above, and cannot be used before that commits.
    "CREATE INDEX IF NOT EXISTS idx_tasks_finished ON tasks (status, updated_at) "
    "WHERE status NOT IN ('queued', 'running');";

}  // namespace vorn::coordinator
