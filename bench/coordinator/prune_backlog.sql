-- Fills a migrated database with :n finished tasks in the shape the
-- coordinator writes them, finished one after another (a millisecond apart,
-- in the order they were created) up to :age ago, so that a short retention
-- finds every one expired: 80 % "succeeded" after one attempt (events
-- created, claimed, succeeded), 10 % "failed" after three rejected attempts
-- (created, then claimed and verification_failed three times), 10 %
-- "cancelled" while queued (created, cancelled). Needs one worker row.
--   psql -v n=1000000 -v age="'1 hour'" -f prune_backlog.sql
INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, gpu_model,
                     gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at)
SELECT 'backlog', 'backlog-worker-token-hash', 'online', 8, 1 << 30, '', '', 0, '', '', now()
WHERE NOT EXISTS (SELECT 1 FROM workers WHERE token_hash = 'backlog-worker-token-hash');

CREATE TEMP TABLE backlog AS
SELECT gen_random_uuid() AS id, g AS n,
       CASE WHEN g % 10 < 8 THEN 'succeeded' WHEN g % 10 = 8 THEN 'failed' ELSE 'cancelled' END
         AS status,
       now() - :age::interval - (:n - g) * interval '1 millisecond' AS finished,
       (SELECT id FROM workers WHERE token_hash = 'backlog-worker-token-hash') AS worker
FROM generate_series(1, :n) g;

INSERT INTO tasks (id, task_type, required_device, payload, payload_hash, priority, max_attempts,
                   attempts, status, result, result_hash, last_error, created_at, updated_at,
                   completed_at)
SELECT id, 'sha256_batch', 'cpu',
       jsonb_build_object('input', 'backlog task ' || n, 'iterations', 1000),
       encode(sha256(('p' || n)::bytea), 'hex'), 0, 3,
       CASE status WHEN 'succeeded' THEN 1 WHEN 'failed' THEN 3 ELSE 0 END,
       status::task_status,
       CASE WHEN status = 'succeeded'
            THEN to_jsonb(encode(sha256(('r' || n)::bytea), 'hex')) END,
       CASE WHEN status = 'succeeded' THEN encode(sha256(('r' || n)::bytea), 'hex') END,
       CASE WHEN status = 'failed' THEN 'invalid result' END,
       finished - interval '5 seconds', finished,
       CASE WHEN status = 'succeeded' THEN finished END
FROM backlog;

INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status, finished_at,
                           result_hash, error_code)
SELECT b.id, b.worker, a, gen_random_uuid(),
       CASE WHEN b.status = 'succeeded' THEN 'succeeded' ELSE 'failed' END,
       b.finished - (3 - a) * interval '1 second',
       CASE WHEN b.status = 'succeeded' THEN encode(sha256(('r' || b.n)::bytea), 'hex') END,
       CASE WHEN b.status = 'failed' THEN 'invalid_result' END
FROM backlog b, generate_series(1, 3) a
WHERE (b.status = 'succeeded' AND a = 1) OR b.status = 'failed';

INSERT INTO task_events (task_id, event_type, event_data, created_at)
SELECT b.id, 'created', '{"source": "api"}', b.finished - interval '5 seconds' FROM backlog b
UNION ALL
SELECT b.id, 'claimed', jsonb_build_object('worker_id', b.worker::text, 'attempt', a),
       b.finished - (4 - a) * interval '1 second'
FROM backlog b, generate_series(1, 3) a
WHERE (b.status = 'succeeded' AND a = 1) OR b.status = 'failed'
UNION ALL
SELECT b.id, 'succeeded',
       jsonb_build_object('worker_id', b.worker::text,
                          'result_hash', encode(sha256(('r' || b.n)::bytea), 'hex')),
       b.finished
FROM backlog b WHERE b.status = 'succeeded'
UNION ALL
SELECT b.id, 'verification_failed', '{"reason": "invalid_result"}',
       b.finished - (3 - a) * interval '1 second'
FROM backlog b, generate_series(1, 3) a WHERE b.status = 'failed'
UNION ALL
SELECT b.id, 'cancelled', '{"previous_status": "queued"}', b.finished
FROM backlog b WHERE b.status = 'cancelled';

DROP TABLE backlog;
ANALYZE tasks;
ANALYZE task_attempts;
ANALYZE task_events;
