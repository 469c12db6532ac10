#include "app/migration.h"

namespace vorn::coordinator {

const char* const kMigration =
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS target_worker_id UUID REFERENCES workers(id);"
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS idempotency_key TEXT;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_idempotency_key ON tasks(idempotency_key);"
    // For POST /v1/tasks/{id}/cancel. Nothing in this script uses the value,
    // which a transaction cannot do before the one that added it commits.
    "ALTER TYPE task_status ADD VALUE IF NOT EXISTS 'cancelled';"

    // The index over every row's status that claims once walked went: each
    // finished task kept an entry there, written at every transition. Claims
    // now read the queue below.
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
    // rows of its own (its process id), so no two transactions ever wait for
    // each other here; the reaper folds them into slot 0, which no
    // connection has.
    "CREATE OR REPLACE FUNCTION task_counts_follow() RETURNS trigger LANGUAGE plpgsql AS $f$ "
    "BEGIN "
    "IF TG_OP = 'INSERT' THEN "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, pg_backend_pid(), count(*) FROM new_rows "
    "GROUP BY 1, 2 ORDER BY 1, 2 "
    "ON CONFLICT (status, task_type, slot) DO UPDATE SET n = c.n + EXCLUDED.n; "
    "ELSIF TG_OP = 'DELETE' THEN "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, pg_backend_pid(), -count(*) FROM old_rows "
    "GROUP BY 1, 2 ORDER BY 1, 2 "
    "ON CONFLICT (status, task_type, slot) DO UPDATE SET n = c.n + EXCLUDED.n; "
    "ELSE "
    "INSERT INTO task_counts AS c (status, task_type, slot, n) "
    "SELECT status, task_type, pg_backend_pid(), sum(d) FROM ("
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
    "END $$;"

    // New rows fill a page to 90 %, as in the base schema: see there.
    "DO $$ BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM pg_class WHERE oid = 'tasks'::regclass "
    "AND reloptions @> ARRAY['fillfactor=90']) THEN "
    "ALTER TABLE tasks SET (fillfactor = 90); "
    "ALTER TABLE task_attempts SET (fillfactor = 90); "
    "ALTER TABLE task_events SET (fillfactor = 90); "
    "END IF; "
    "END $$;"
    // The pruner's walk over finished tasks by finishing time. The predicate
    // names the live statuses, not the final ones: 'cancelled' may have been
    // added just above, and cannot be used before that commits.
    "CREATE INDEX IF NOT EXISTS idx_tasks_finished ON tasks (status, updated_at) "
    "WHERE status NOT IN ('queued', 'running');"

    // Revoked workers keep their row (their tasks and attempts name them)
    // but no longer pass the token lookup, claim or count as online.
    "ALTER TABLE workers ADD COLUMN IF NOT EXISTS revoked_at TIMESTAMPTZ;"
    // The worker list's keyset order; the online filter walks recent
    // heartbeats, so that a few live workers among many stale ones cost
    // only themselves.
    "CREATE INDEX IF NOT EXISTS idx_workers_created_id ON workers (created_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_workers_heartbeat ON workers (last_heartbeat_at);"

    // Tasks created, succeeded and failed per minute, for the rate over time:
    // kept like task_counts, so that no report counts tasks. Each connection
    // writes its own row per minute, so no two transactions ever wait for
    // each other here. A task counts as succeeded or failed when a statement
    // moves it into that status. The reaper drops minutes older than a day
    // and folds each finished minute into one row.
    "CREATE OR REPLACE FUNCTION task_minutes_follow() RETURNS trigger LANGUAGE plpgsql AS $f$ "
    "BEGIN "
    "IF TG_OP = 'INSERT' THEN "
    "INSERT INTO task_minutes AS m (minute, slot, created, succeeded, failed) "
    "SELECT date_trunc('minute', now()), pg_backend_pid(), count(*), "
    "count(*) FILTER (WHERE status = 'succeeded'), count(*) FILTER (WHERE status = 'failed') "
    "FROM new_rows HAVING count(*) > 0 "
    "ON CONFLICT (minute, slot) DO UPDATE SET created = m.created + EXCLUDED.created, "
    "succeeded = m.succeeded + EXCLUDED.succeeded, failed = m.failed + EXCLUDED.failed; "
    // Claims and renewals, the most frequent updates, leave here at once.
    "ELSIF EXISTS (SELECT 1 FROM new_rows WHERE status IN ('succeeded', 'failed')) THEN "
    "INSERT INTO task_minutes AS m (minute, slot, created, succeeded, failed) "
    "SELECT date_trunc('minute', now()), pg_backend_pid(), 0, "
    "count(*) FILTER (WHERE n.status = 'succeeded'), count(*) FILTER (WHERE n.status = 'failed') "
    "FROM new_rows n JOIN old_rows o ON o.id = n.id "
    "WHERE n.status IN ('succeeded', 'failed') AND n.status <> o.status HAVING count(*) > 0 "
    "ON CONFLICT (minute, slot) DO UPDATE SET "
    "succeeded = m.succeeded + EXCLUDED.succeeded, failed = m.failed + EXCLUDED.failed; "
    "END IF; "
    "RETURN NULL; "
    "END $f$;"
    "DO $$ BEGIN "
    "IF to_regclass('task_minutes') IS NULL THEN "
    "LOCK TABLE tasks IN SHARE ROW EXCLUSIVE MODE; "
    "IF to_regclass('task_minutes') IS NULL THEN "
    "CREATE TABLE task_minutes (minute timestamptz NOT NULL, slot integer NOT NULL, "
    "created bigint NOT NULL, succeeded bigint NOT NULL, failed bigint NOT NULL, "
    "PRIMARY KEY (minute, slot)); "
    "CREATE TRIGGER task_minutes_insert AFTER INSERT ON tasks "
    "REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION task_minutes_follow(); "
    "CREATE TRIGGER task_minutes_update AFTER UPDATE ON tasks "
    "REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows "
    "FOR EACH STATEMENT EXECUTE FUNCTION task_minutes_follow(); "
    "END IF; "
    "END IF; "
    "END $$;"

    // The claim queue: one row per queued task with what claims order and
    // route by, kept by triggers on tasks in the same transaction as the
    // status. Claims walk it one kind and device at a time, so tasks nobody
    // may take cost a claim nothing. It is a table of its own, not an index
    // over the queued rows of tasks, because a drained task leaves a dead
    // entry at the head of the queue until a vacuum removes it, and only a
    // vacuum of this small table is cheap enough to run every few seconds
    // (the reaper does); one of tasks, which keeps the whole history, is not.
    "CREATE OR REPLACE FUNCTION task_queue_add() RETURNS trigger LANGUAGE plpgsql AS $f$ "
    "BEGIN "
    "INSERT INTO task_queue (task_id, task_type, required_device, target_worker_id, priority, "
    "created_at) SELECT id, task_type, required_device, target_worker_id, priority, created_at "
    "FROM new_rows WHERE status = 'queued'; "
    "RETURN NULL; "
    "END $f$;"
    "CREATE OR REPLACE FUNCTION task_queue_follow() RETURNS trigger LANGUAGE plpgsql AS $f$ "
    "BEGIN "
    "IF TG_OP = 'TRUNCATE' THEN DELETE FROM task_queue; RETURN NULL; END IF; "
    "IF OLD.status = 'queued' THEN DELETE FROM task_queue WHERE task_id = OLD.id; END IF; "
    "IF TG_OP = 'UPDATE' AND NEW.status = 'queued' THEN "
    "INSERT INTO task_queue (task_id, task_type, required_device, target_worker_id, priority, "
    "created_at) VALUES (NEW.id, NEW.task_type, NEW.required_device, NEW.target_worker_id, "
    "NEW.priority, NEW.created_at); "
    "END IF; "
    "RETURN NULL; "
    "END $f$;"
    // Made once, filled under the table lock like the counts; the indexes
    // over queued rows of tasks that claims walked before go with it. No
    // vacuum, autovacuum included, cuts the table short at its end: that
    // takes a lock every claim would wait for.
    "DO $$ BEGIN "
    "IF to_regclass('task_queue') IS NULL THEN "
    "LOCK TABLE tasks IN SHARE ROW EXCLUSIVE MODE; "
    "IF to_regclass('task_queue') IS NULL THEN "
    "CREATE TABLE task_queue (task_id uuid NOT NULL PRIMARY KEY, task_type text NOT NULL, "
    "required_device text NOT NULL, target_worker_id uuid, priority integer NOT NULL, "
    "created_at timestamptz NOT NULL) WITH (vacuum_truncate = false); "
    "INSERT INTO task_queue SELECT id, task_type, required_device, target_worker_id, priority, "
    "created_at FROM tasks WHERE status = 'queued'; "
    "CREATE INDEX idx_task_queue_route ON task_queue "
    "(task_type, required_device, priority DESC, created_at) WHERE target_worker_id IS NULL; "
    "CREATE INDEX idx_task_queue_targeted ON task_queue "
    "(target_worker_id, task_type, required_device, priority DESC, created_at) "
    "WHERE target_worker_id IS NOT NULL; "
    "CREATE TRIGGER task_queue_insert AFTER INSERT ON tasks "
    "REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION task_queue_add(); "
    // Only a change into or out of the queue, or of a queued task's place
    // in it, calls the function; claims' later steps, renewals and results
    // do not.
    "CREATE TRIGGER task_queue_update AFTER UPDATE OF status, task_type, required_device, "
    "target_worker_id, priority, created_at ON tasks FOR EACH ROW "
    "WHEN ((OLD.status = 'queued' OR NEW.status = 'queued') AND "
    "(OLD.status, OLD.task_type, OLD.required_device, OLD.target_worker_id, OLD.priority, "
    "OLD.created_at) IS DISTINCT FROM (NEW.status, NEW.task_type, NEW.required_device, "
    "NEW.target_worker_id, NEW.priority, NEW.created_at)) "
    "EXECUTE FUNCTION task_queue_follow(); "
    "CREATE TRIGGER task_queue_delete AFTER DELETE ON tasks FOR EACH ROW "
    "WHEN (OLD.status = 'queued') EXECUTE FUNCTION task_queue_follow(); "
    "CREATE TRIGGER task_queue_truncate AFTER TRUNCATE ON tasks "
    "FOR EACH STATEMENT EXECUTE FUNCTION task_queue_follow(); "
    "DROP INDEX IF EXISTS idx_tasks_queued; "
    "DROP INDEX IF EXISTS idx_tasks_queued_targeted; "
    "END IF; "
    "END IF; "
    "END $$;"

    // The queue's depth per minute, for the rate report: the reaper writes
    // its last sample of each minute and drops minutes older than a day.
    "CREATE TABLE IF NOT EXISTS task_queue_minutes (minute timestamptz PRIMARY KEY, "
    "queued bigint NOT NULL);";

}  // namespace vorn::coordinator
