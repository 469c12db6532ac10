#include "vorn/workload.h"
namespace vorn {
std::array<json::Field, 7> create_task_fields(CreateTaskRequest* r) {
  return {json::field("kind", &r->kind), json::field("required_device", &r->required_device),
          json::raw_field("payload", &r->payload), json::field("priority", &r->priority),
          json::field("max_attempts", &r->max_attempts),
          json::field("target_worker_id", &r->target_worker_id),
          json::field("idempotency_key", &r->idempotency_key)};
}
bool validateTask(CreateTaskRequest*) { return false; }
bool verifyResult(std::string_view, std::string_view, std::string_view) { return false; }
}  // namespace vorn
