// Task submission: "POST /v1/tasks" decodes and checks the request, brings
// the payload into its canonical form, and hands the task to the lifecycle.
#include <string>
#include <variant>

#include "api/server.h"
#include "api/task_check.h"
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

}  // namespace

std::variant<tasks::NewTask, TaskRefusal> checkTask(CreateTaskRequest req) {
  json::Document payload;  // parsed once, for both validation and the canonical form
  std::string detail;
  if (!payload.Parse(req.payload).ok()) {
    return TaskRefusal{Outcome::kInvalidTask,
                       req.payload.empty() ? "payload is required" : "payload must be JSON"};
  }
  if (!validateTask(&req, payload.root(), &detail)) {
    return TaskRefusal{Outcome::kInvalidTask, std::move(detail)};
  }
  if (req.target_worker_id && !validUUID(*req.target_worker_id)) {
    return TaskRefusal{Outcome::kInvalidTargetOrKey, "target_worker_id must be a UUID"};
  }
  if (!validKey(req.idempotency_key)) {
    return TaskRefusal{Outcome::kInvalidTargetOrKey, "idempotency_key must be 1 to " +
                                                         std::to_string(kMaxIdempotencyKeyBytes) +
                                                         " bytes without U+0000"};
  }

  // The canonical form is stored as jsonb, which holds no U+0000 and no number
  // beyond numeric's range: such a payload has no storable canonical form.
  if (!db::jsonb_storable(payload.root())) {
    return TaskRefusal{Outcome::kInvalidPayload,
                       "payload must hold no U+0000 and no number beyond the database's range"};
  }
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

std::string requestDecodeDetail(const json::DecodeResult& r) {
  const std::string m(r.member);
  switch (r.error) {
    case json::DecodeError::kUnknownMember:
      return "unknown member " + m;
    case json::DecodeError::kNotInteger:
      return m + " must be an integer";
    case json::DecodeError::kOutOfRange:
      return m + " is out of range";
    case json::DecodeError::kWrongType:
      return m +
             (m == "priority" || m == "max_attempts" ? " must be an integer" : " must be a string");
    default:
      return "task must be a JSON object";
  }
}

namespace {

// The request as a task to store, or the refusal of it.
std::variant<tasks::NewTask, TaskRefusal> decodeTask(const http::Request& r) {
  CreateTaskRequest req;
  if (!http::decodeJSON(r, create_task_fields(&req))) {
    return TaskRefusal{Outcome::kInvalidRequest, {}};
  }
  return checkTask(std::move(req));
}

}  // namespace

http::Response Server::createTask(const http::Request& r) const {
  std::variant<tasks::NewTask, TaskRefusal> decoded = decodeTask(r);
  if (TaskRefusal* refused = std::get_if<TaskRefusal>(&decoded)) return reply(refused->outcome);
  tasks::NewTask& task = std::get<tasks::NewTask>(decoded);
  const std::string payloadHash = task.payloadHash;
  return reply(tasks_->create(std::move(task), r.queuedAt), payloadHash);
}

}  // namespace vorn::coordinator
