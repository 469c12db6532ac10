-- VORN base schema. Apply once to an empty database before the coordinator's
-- first start, for example:
--   psql -v ON_ERROR_STOP=1 --single-transaction -d "$DATABASE_URL" -f schema/schema.sql
-- The coordinator adds tasks.target_worker_id and tasks.idempotency_key (with
-- their unique index), the claim queue (table task_queue), the exact task
-- counts (table task_counts), both kept by triggers on tasks, and the
-- per-minute tables of the rate report (task_minutes, task_queue_minutes)
-- itself at
-- start-up.
-- gen_random_uuid() is built into PostgreSQL 13 and later.
-- The task tables are filled to 90 % by new rows: the rest of a page is left
-- for its rows' later versions, and a page a vacuum left a crumb of room in
-- is not worth a new row, which would cost that old page's full image in the
-- WAL after each checkpoint.

-- 'cancelled': an operator took the task out of play. Databases made before
-- it existed gain it from the coordinator's start-up migration.
CREATE TYPE task_status AS ENUM ('queued', 'running', 'succeeded', 'failed', 'cancelled');

CREATE TABLE workers (
    id                uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name              text        NOT NULL,
    token_hash        text        NOT NULL,
    status            text        NOT NULL CHECK (status IN ('online', 'offline')),
    cpu_cores         integer     NOT NULL CHECK (cpu_cores BETWEEN 0 AND 4096),
    memory_bytes      bigint      NOT NULL CHECK (memory_bytes >= 0),
    gpu_vendor        text        NOT NULL,
    gpu_model         text        NOT NULL,
    gpu_vram_bytes    bigint      NOT NULL CHECK (gpu_vram_bytes >= 0),
    gpu_driver        text        NOT NULL,
    cuda_version      text        NOT NULL,
    last_heartbeat_at timestamptz,
    tasks_completed   integer     NOT NULL DEFAULT 0,
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz NOT NULL DEFAULT now()
);

-- Every worker request authenticates by this lookup.
CREATE UNIQUE INDEX idx_workers_token_hash ON workers (token_hash);
-- Dashboard lists workers newest first.
CREATE INDEX idx_workers_created_at ON workers (created_at DESC);

CREATE TABLE worker_capabilities (
    worker_id  uuid NOT NULL REFERENCES workers (id),
    capability text NOT NULL CHECK (capability IN ('cpu', 'gpu', 'sha256_batch', 'vector_add_f32')),
    version    text NOT NULL,
    -- Also serves the lookups by worker_id.
    PRIMARY KEY (worker_id, capability)
);

CREATE TABLE tasks (
    id                 uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    task_type          text        NOT NULL,
    required_device    text        NOT NULL,
    payload            jsonb       NOT NULL,
    payload_hash       text        NOT NULL,
    priority           integer     NOT NULL,
    max_attempts       integer     NOT NULL,
    attempts           integer     NOT NULL DEFAULT 0,
    status             task_status NOT NULL DEFAULT 'queued',
    assigned_worker_id uuid        REFERENCES workers (id),
    lease_token        uuid,
    lease_expires_at   timestamptz,
    result             jsonb,
    result_hash        text,
    last_error         text,
    created_at         timestamptz NOT NULL DEFAULT now(),
    updated_at         timestamptz NOT NULL DEFAULT now(),
    completed_at       timestamptz
) WITH (fillfactor = 90);

-- Reaper: running tasks whose lease has ended.
CREATE INDEX idx_tasks_running_lease ON tasks (lease_expires_at) WHERE status = 'running';
-- Pruner: finished tasks by the time they finished (a final status is never
-- changed again, so updated_at is that time).
CREATE INDEX idx_tasks_finished ON tasks (status, updated_at)
    WHERE status NOT IN ('queued', 'running');
-- The task list (and the dashboard) newest first: the whole table, by status,
-- by kind and status, and a worker's leased tasks.
CREATE INDEX idx_tasks_listed ON tasks (created_at DESC, id DESC);
CREATE INDEX idx_tasks_status_listed ON tasks (status, created_at DESC, id DESC);
CREATE INDEX idx_tasks_kind_listed ON tasks (task_type, status, created_at DESC, id DESC);
CREATE INDEX idx_tasks_worker_listed ON tasks (assigned_worker_id, created_at DESC, id DESC)
    WHERE assigned_worker_id IS NOT NULL;

CREATE TABLE task_attempts (
    task_id     uuid    NOT NULL REFERENCES tasks (id),
    worker_id   uuid    NOT NULL REFERENCES workers (id),
    attempt_no  integer NOT NULL,
    lease_token uuid    NOT NULL,
    status      text    NOT NULL CHECK (status IN ('running', 'succeeded', 'failed', 'expired')),
    finished_at timestamptz,
    result_hash text,
    error_code  text,
    PRIMARY KEY (task_id, lease_token)
) WITH (fillfactor = 90);

CREATE TABLE task_events (
    id         bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    task_id    uuid        NOT NULL REFERENCES tasks (id),
    event_type text        NOT NULL,
    event_data jsonb       NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
) WITH (fillfactor = 90);

CREATE INDEX idx_task_events_task ON task_events (task_id, created_at, id);
