#include "app/migration.h"

namespace vorn::coordinator {

const char* const kMigration =
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS target_worker_id UUID REFERENCES workers(id);"
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS idempotency_key TEXT;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_idempotency_key ON tasks(idempotency_key);"
    // For POST /v1/tasks/{id}/cancel. Nothing in this script uses the value,
    // which a transaction cannot do before the one that added it commits.
    "ALTER TYPE task_status ADD VALUE IF NOT EXISTS 'cancelled';"

    // Claims walk only queued rows, one kind and device at a time: tasks
    // nobody may take yet cost a claim nothing. Targeted tasks have their own
    // index, led by their worker. The index over every row's status went:
    // each finished task kept an entry there, written at every transition.
    "CREATE INDEX IF NOT EXISTS idx_tasks_queued ON tasks "
    "(task_type, required_device, priority DESC, created_at) "
    "WHERE status = 'queued' AND target_worker_id IS NULL;"
    "CREATE INDEX IF NOT EXISTS idx_tasks_queued_targeted ON tasks "
    "(target_worker_id, task_type, required_device, priority DESC, created_at) "
    "WHERE status = 'queued' AND target_worker_id IS NOT NULL;"
    "DROP INDEX IF EXISTS idx_tasks_claim;"
    // The reaper reads running rows only.
    "CREATE INDEX IF NOT EXISTS idx_tasks_running_lease ON tasks (lease_expires_at) "
    "WHERE status = 'running';"
    "DROP INDEX IF EXISTS idx_tasks_lease_expiry;"

    // GET /v1/tasks pages newest first by (created_at, id), reading one index
    // range per asked status (led by the kind when one is asked), or the
    // assigned worker's few leased tasks. The first also serves the
    // dashboard's newest tasks, which had an index of their own.
    "CREATE INDEX IF NOT EXISTS idx_tasks_listed ON tasks (created_at DESC, id DESC);"
    "DROP INDEX IF EXISTS idx_tasks_created_at;"
    "CREATE INDEX IF NOT EXISTS idx_tasks_status_listed ON tasks "
    "(status, created_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_kind_listed ON tasks "
    "(task_type, status, created_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_worker_listed ON tasks "
    "(assigned_worker_id, created_at DESC, id DESC) WHERE assigned_worker_id IS NOT NULL;"

    // Exact task counts by status and kind, kept by the statements that
    // change them, so that nobody counts the table. Each connection adds to
    // its own slot: concurrent transactions rarely share a row, and one
    // statement's rows are written in key order, so they cannot deadlock.
    "CREATE OR REPLACE FUNCTION task_counts_follow() RETURNS trigger LANGUAGE plpgsql AS $f$ "
    "BEGIN "
    "IF TG_OP = 'INSERT' THEN "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, pg_backend_pid() % 16, count(*) FROM new_rows "
    "GROUP BY 1, 2 ORDER BY 1, 2 "
    "ON CONFLICT (status, task_type, slot) DO UPDATE SET n = c.n + EXCLUDED.n; "
    "ELSIF TG_OP = 'DELETE' THEN "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, pg_backend_pid() % 16, -count(*) FROM old_rows "
    "GROUP BY 1, 2 ORDER BY 1, 2 "
    "ON CONFLICT (status, task_type, slot) DO UPDATE SET n = c.n + EXCLUDED.n; "
    "ELSE "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, pg_backend_pid() % 16, sum(d) FROM ("
    "SELECT status, task_type, 1 AS d FROM new_rows "
    "UNION ALL SELECT status, task_type, -1 FROM old_rows) x "
    "GROUP BY 1, 2 HAVING sum(d) <> 0 ORDER BY 1, 2 "
    "ON CONFLICT (status, task_type, slot) DO UPDATE SET n = c.n + EXCLUDED.n; "
    "END IF; "
    "RETURN NULL; "
    "END $f$;"
    "CREATE OR REPLACE FUNCTION task_counts_clear() RETURNS trigger LANGUAGE plpgsql AS $f$ "
    "BEGIN DELETE FROM task_counts; RETURN NULL; END $f$;"
    // Created once, with the first count, while no task can change: the
    // table lock keeps writers out between the count and the triggers, and
    // a second coordinator starting at the same time waits for it and then
    // finds the table.
    "DO $$ BEGIN "
    "IF to_regclass('task_counts') IS NULL THEN "
    "LOCK TABLE tasks IN SHARE ROW EXCLUSIVE MODE; "
    "IF to_regclass('task_counts') IS NULL THEN "
    "CREATE TABLE task_counts (status task_status NOT NULL, task_type text NOT NULL, "
    "slot integer NOT NULL, n bigint NOT NULL, PRIMARY KEY (status, task_type, slot)); "
    "INSERT INTO task_counts SELECT status, task_type, 0, count(*) FROM tasks GROUP BY 1, 2; "
    "CREATE TRIGGER task_counts_insert AFTER INSERT ON tasks "
    "REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION task_counts_follow(); "
    "CREATE TRIGGER task_counts_update AFTER UPDATE ON tasks "
    "REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows "
    "FOR EACH STATEMENT EXECUTE FUNCTION task_counts_follow(); "
    "CREATE TRIGGER task_counts_delete AFTER DELETE ON tasks "
    "REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION task_counts_follow(); "
    "CREATE TRIGGER task_counts_truncate AFTER TRUNCATE ON tasks "
    "FOR EACH STATEMENT EXECUTE FUNCTION task_counts_clear(); "
    "END IF; "
    "END IF; "
    "END $$;";

}  // namespace vorn::coordinator
