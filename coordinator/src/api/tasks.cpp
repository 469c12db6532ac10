// Task submission.
#include <string>

#include "api/announcements.h"
#include "api/auth.h"
#include "api/server.h"
#include "api/uuid.h"
#include "db/storable.h"
#include "http/json_io.h"
#include "vorn/canonical_json.h"
#include "vorn/sha256.h"
#include "vorn/workload.h"

namespace vorn::coordinator {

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
    "VALUES ($1::uuid, 'created', jsonb_build_object('source', 'api'))"};

constexpr size_t kMaxIdempotencyKeyBytes = 200;

}  // namespace

http::Response Server::createTask(const http::Request& r) const {
  CreateTaskRequest req;
  if (!http::decodeJSON(r, create_task_fields(&req)))
    return http::errorResponse(400, "invalid request");

  json::Document payload;  // parsed once, for both validation and the canonical form
  if (!payload.Parse(req.payload).ok() || !validateTask(&req, payload.root())) {
    return http::errorResponse(400, "invalid task specification");
  }

  if (req.target_worker_id && !validUUID(*req.target_worker_id)) {
    return http::errorResponse(400, "invalid target worker or idempotency key");
  }
  if (req.idempotency_key &&
      (req.idempotency_key->empty() || req.idempotency_key->size() > kMaxIdempotencyKeyBytes ||
       req.idempotency_key->find('\0') != std::string::npos)) {
    return http::errorResponse(400, "invalid target worker or idempotency key");
  }

  // The canonical form is stored as jsonb, which holds no U+0000 and no number
  // beyond numeric's range: such a payload has no storable canonical form.
  if (!db::jsonb_storable(payload.root())) return http::errorResponse(400, "invalid payload");
  std::string canonical;
  canonical.reserve(req.payload.size());
  append_canonical(canonical, payload.root());
  std::string payloadHash = sha256_hex(canonical);

  std::optional<std::string> newID = randomUUID();
  if (!newID) return http::errorResponse(500, "task creation failed");
  db::PooledConnection conn = db->acquire(r.queuedAt);
  if (!conn.ok()) return http::errorResponse(500, "database error");

  // One round trip. When the idempotency key is taken, the insert writes
  // nothing, the lookup finds the earlier task and the event insert fails
  // for want of its task, so the COMMIT rolls back.
  db::Pipeline p;
  const size_t begin = p.add(db::kBegin);
  const size_t insert =
      p.add(kInsertTask, *newID, req.kind, req.required_device, std::move(canonical), payloadHash,
            req.priority, req.max_attempts, req.target_worker_id, req.idempotency_key);
  std::optional<size_t> find;
  if (req.idempotency_key) {
    find = p.add(kFindIdempotentTask, req.idempotency_key, req.kind, req.required_device,
                 payloadHash, req.target_worker_id, req.priority, req.max_attempts);
  }
  const size_t event = p.add(kInsertCreatedEvent, *newID);
  const QueuedTask queued{req.kind, req.required_device, req.target_worker_id.value_or("")};
  p.add(kNotifyQueued, waiters->notice(queued));
  const size_t commit = p.add(db::kCommit);
  std::vector<db::Result> res = conn->run(p);

  if (!res[begin].ok()) return http::errorResponse(500, "database error");
  const db::Result& ins = res[insert];
  if (!ins.ok()) {
    if (ins.status().IsForeignKeyViolation()) {
      return http::errorResponse(400, "target worker is not registered");
    }
    return http::errorResponse(500, "task creation failed");
  }
  if (ins.rows() == 0 && find) {
    // The key is taken; the transaction wrote nothing and is rolled back.
    const db::Result& found = res[*find];
    if (!found.ok()) return http::errorResponse(500, "task lookup failed");
    if (found.rows() == 0) {
      return http::errorResponse(409, "idempotency key already used for a different task");
    }
    return http::jsonResponse(200, http::JSONMap()
                                       .str("payload_hash", payloadHash)
                                       .str("status", found.get(0, 1))
                                       .str("task_id", found.get(0, 0)));
  }
  if (ins.rows() != 1) return http::errorResponse(500, "task creation failed");
  std::string taskID(ins.get(0, 0));

  if (!res[event].ok()) return http::errorResponse(500, "event creation failed");
  if (!db::committed(res[commit])) return http::errorResponse(500, "task commit failed");
  conn = db::PooledConnection();
  metrics.count(TaskEvent::kCreated, req.kind);

  notifyQueued(taskID, queued);
  return http::jsonResponse(201, http::JSONMap()
                                     .str("payload_hash", payloadHash)
                                     .str("status", "queued")
                                     .str("task_id", taskID));
}

}  // namespace vorn::coordinator
