// Task submission: "POST /v1/tasks" decodes and checks the request, brings
// the payload into its canonical form, and hands the task to the lifecycle.
#include <string>
#include <variant>

#include "api/server.h"
#include "api/task_replies.h"
#include "db/storable.h"
#include "http/json_io.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"
#include "vorn/canonical_json.h"
#include "vorn/sha256.h"
#include "vorn/workload.h"

namespace vorn::coordinator {

namespace {

using tasks::Outcome;

constexpr size_t kMaxIdempotencyKeyBytes = 200;

bool validKey(const std::optional<std::string>& key) {
  return !key || (!key->empty() && key->size() <= kMaxIdempotencyKeyBytes &&
                  key->find('\0') == std::string::npos);
}

// The request as a task to store, or the refusal of it; checks everything
// that needs no database.
std::variant<tasks::NewTask, Outcome> decodeTask(const http::Request& r) {
  CreateTaskRequest req;
  if (!http::decodeJSON(r, create_task_fields(&req))) return Outcome::kInvalidRequest;
  json::Document payload;  // parsed once, for both validation and the canonical form
  if (!payload.Parse(req.payload).ok() || !validateTask(&req, payload.root())) {
    return Outcome::kInvalidTask;
  }
  if (req.target_worker_id && !validUUID(*req.target_worker_id)) {
    return Outcome::kInvalidTargetOrKey;
  }
  if (!validKey(req.idempotency_key)) return Outcome::kInvalidTargetOrKey;

  // The canonical form is stored as jsonb, which holds no U+0000 and no number
  // beyond numeric's range: such a payload has no storable canonical form.
  if (!db::jsonb_storable(payload.root())) return Outcome::kInvalidPayload;
  tasks::NewTask t;
  t.canonicalPayload.reserve(req.payload.size());
  append_canonical(t.canonicalPayload, payload.root());
  t.payloadHash = sha256_hex(t.canonicalPayload);
  t.kind = std::move(req.kind);
  t.device = std::move(req.required_device);
  t.priority = req.priority;
  t.maxAttempts = req.max_attempts;
  t.target = std::move(req.target_worker_id);
  t.idempotencyKey = std::move(req.idempotency_key);
  return t;
}

}  // namespace

http::Response Server::createTask(const http::Request& r) const {
  std::variant<tasks::NewTask, Outcome> decoded = decodeTask(r);
  if (Outcome* refused = std::get_if<Outcome>(&decoded)) return reply(*refused);
  tasks::NewTask& task = std::get<tasks::NewTask>(decoded);
  const std::string payloadHash = task.payloadHash;
  return reply(tasks_->create(std::move(task), r.queuedAt), payloadHash);
}

}  // namespace vorn::coordinator
