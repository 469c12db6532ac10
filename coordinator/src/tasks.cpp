// Task submission and the "vorn:tasks" announcement.
#include <string>

#include "db/storable.h"
#include "jsonio.h"
#include "log.h"
#include "server.h"
#include "vorn/canonical_json.h"
#include "vorn/sha256.h"
#include "vorn/workload.h"

namespace vorn::coordinator {

namespace {

// A taken idempotency key makes this return no row instead of an error, which is how createTask
// recognises a repeat. An error would abort the transaction, and the lookup that follows could not
// run in it.
constexpr db::Statement kInsertTask{
    "insert_task",
    "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
    "max_attempts, target_worker_id, idempotency_key) "
    "VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7::uuid, $8) "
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

// SQLSTATE foreign_key_violation; createTask takes it to mean the target worker does not exist.
constexpr const char* kForeignKeyViolation = "23503";
constexpr const char* kTaskChannel = "vorn:tasks";

}  // namespace

// Best effort: without a Redis client it does nothing, and a failed publish is only logged, so the
// caller's outcome does not change.
void Server::notifyTask(const std::string& task_id) const {
  if (!redis) return;
  redis::Status st = redis->publish(kTaskChannel, task_id);
  if (!st.ok()) logLine("task notification failed: " + st.message());
}

// Checks everything that needs no database first, then writes the task and its event in one
// transaction. Replies 201 for a new task, 200 for a repeat with the same key and content, and 409
// for the same key with different content.
http::Response Server::createTask(const http::Request& r) const {
  CreateTaskRequest req;
  if (!decodeJSON(r, create_task_fields(&req))) return errorResponse(400, "invalid request");

  json::Document payload;  // parsed once, for both validation and the canonical form
  if (!payload.Parse(req.payload).ok() || !validateTask(&req, payload.root())) {
    return errorResponse(400, "invalid task specification");
  }

  // Checked before the insert, whose ::uuid cast would otherwise fail on malformed text and turn a
  // client's mistake into a 500.
  if (req.target_worker_id && !validUUID(*req.target_worker_id)) {
    return errorResponse(400, "invalid target worker or idempotency key");
  }
  // The limit is in bytes: 200 pass, 201 do not. PostgreSQL text cannot hold a NUL.
  if (req.idempotency_key && (req.idempotency_key->empty() || req.idempotency_key->size() > 200 ||
                              req.idempotency_key->find('\0') != std::string::npos)) {
    return errorResponse(400, "invalid target worker or idempotency key");
  }

  // The canonical form is stored as jsonb, which holds no U+0000 and no number
  // beyond numeric's range: such a payload has no storable canonical form.
  if (!db::jsonb_storable(payload.root())) return errorResponse(400, "invalid payload");
  std::string canonical;
  canonical.reserve(req.payload.size());
  append_canonical(canonical, payload.root());
  // Hashes the canonical text that is inserted, not the bytes received, so a repeat is compared by
  // canonical form.
  std::string payloadHash = sha256_hex(canonical);

  db::Transaction tx = db->begin();
  if (!tx.ok()) return errorResponse(500, "database error");

  db::Result ins =
      tx.exec(kInsertTask, {req.kind, req.required_device, canonical, payloadHash, req.priority,
                            req.max_attempts, req.target_worker_id, req.idempotency_key});
  if (!ins.ok()) {
    if (ins.sqlstate() == kForeignKeyViolation) {
      return errorResponse(400, "target worker is not registered");
    }
    return errorResponse(500, "task creation failed");
  }
  if (ins.rows() == 0) {
    // The key is taken; the transaction wrote nothing and is rolled back.
    db::Result found = tx.exec(kFindIdempotentTask,
                               {req.idempotency_key, req.kind, req.required_device, payloadHash,
                                req.target_worker_id, req.priority, req.max_attempts});
    if (!found.ok()) return errorResponse(500, "task lookup failed");
    // The key exists but some compared field differs: a first request with priority 5 and a second
    // with priority 6 under one key end here.
    if (found.rows() == 0) {
      return errorResponse(409, "idempotency key already used for a different task");
    }
    // Reports the task's present status, which may have moved on since it was created. A repeat
    // adds no event and no announcement.
    return jsonResponse(200, JSONMap()
                                 .str("payload_hash", payloadHash)
                                 .str("status", found.get(0, 1))
                                 .str("task_id", found.get(0, 0)));
  }
  std::string taskID(ins.get(0, 0));

  // In the same transaction as the insert, so a task is never stored without its "created" event.
  if (!tx.exec(kInsertCreatedEvent, {taskID}).ok()) {
    return errorResponse(500, "event creation failed");
  }
  if (!tx.commit().ok()) return errorResponse(500, "task commit failed");

  // Only after the commit, or a subscriber could look up an id that is not visible yet.
  notifyTask(taskID);
  // kInsertTask sets no status, so the literal "queued" has to match the column's default.
  return jsonResponse(
      201,
      JSONMap().str("payload_hash", payloadHash).str("status", "queued").str("task_id", taskID));
}

}  // namespace vorn::coordinator
