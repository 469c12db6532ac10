// One task as the operator reads it: the row behind "GET /v1/tasks/{id}",
// which a cancellation also answers with.
#ifndef VORN_COORDINATOR_TASKS_TASK_ROW_H_
#define VORN_COORDINATOR_TASKS_TASK_ROW_H_

#include "db/pool.h"

namespace vorn::coordinator::tasks {

// $1: task id. Columns: id, task_type, status, result (JSON text, "null" when
// absent), result_hash ("" when absent), created_at and updated_at as
// microseconds since the Unix epoch.
extern const db::Statement kGetTask;

}  // namespace vorn::coordinator::tasks

#endif  // VORN_COORDINATOR_TASKS_TASK_ROW_H_
