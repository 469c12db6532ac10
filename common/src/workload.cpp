#include "vorn/workload.h"

#include <algorithm>

#include "vorn/json.h"
#include "vorn/workload_kinds.h"

namespace vorn {

std::array<json::Field, 7> create_task_fields(CreateTaskRequest* r) {
  return {json::field("kind", &r->kind),
          json::field("required_device", &r->required_device),
          json::raw_field("payload", &r->payload),
          json::field("priority", &r->priority),
          json::field("max_attempts", &r->max_attempts),
          json::field("target_worker_id", &r->target_worker_id),
          json::field("idempotency_key", &r->idempotency_key)};
}

bool validateTask(CreateTaskRequest* req) {
  json::Document doc;
  return doc.Parse(req->payload).ok() && validateTask(req, doc.root());
}

bool validateTask(CreateTaskRequest* req, const json::Value& payload) {
  if (req->max_attempts == 0) req->max_attempts = kDefaultMaxAttempts;
  if (req->max_attempts < 1 || req->max_attempts > kMaxMaxAttempts) return false;
  if (req->priority < kMinPriority || req->priority > kMaxPriority) return false;
  const WorkloadKind* kind = find_workload_kind(req->kind);
  if (kind == nullptr || !kind->payload_valid(payload)) return false;
  if (req->required_device.empty()) req->required_device = kind->default_device;
  return std::ranges::find(kind->devices, req->required_device) != kind->devices.end();
}

bool verifyResult(std::string_view kind, std::string_view payload, std::string_view result) {
  json::Document doc;
  return doc.Parse(result).ok() && verifyResult(kind, payload, doc.root());
}

bool verifyResult(std::string_view kind, std::string_view payload, const json::Value& result) {
  const WorkloadKind* k = find_workload_kind(kind);
  return k != nullptr && k->result_valid(payload, result);
}

}  // namespace vorn
