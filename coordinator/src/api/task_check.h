// The checks of a task to create that need no database, shared by
// "POST /v1/tasks" and "POST /v1/tasks/batch" so that both refuse alike.
#ifndef VORN_COORDINATOR_API_TASK_CHECK_H_
#define VORN_COORDINATOR_API_TASK_CHECK_H_

#include <string>
#include <variant>

#include "tasks/outcome.h"
#include "vorn/json_record.h"
#include "vorn/workload.h"

namespace vorn::coordinator {

// A task refused before the database: the outcome (its status and error text
// come from api/task_replies.h) and what broke which rule.
struct TaskRefusal {
  tasks::Outcome outcome;
  std::string detail;
};

// Validates a decoded request, fills in its defaults and brings its payload
// into canonical form: the task to store, or the refusal.
std::variant<tasks::NewTask, TaskRefusal> checkTask(CreateTaskRequest req);

// The detail of a request object that does not decode (kInvalidRequest).
std::string requestDecodeDetail(const json::DecodeResult& r);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_TASK_CHECK_H_
