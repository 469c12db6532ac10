// Operator reads of one task: "GET /v1/tasks/{id}" (Server::getTask),
// "GET /v1/tasks/{id}/events" (Server::taskEvents) and
// "GET /v1/tasks/{id}/attempts" (Server::taskAttempts), behind apiAuth. Each
// runs one statement on the pool, outside any transaction, and writes nothing.
//
// getTask answers 200 with the map-shaped object {created_at, kind, result,
// result_hash, status, task_id, updated_at}: times in RFC 3339 in the
// coordinator's local zone, `result` the stored JSON value or null,
// `result_hash` "" when there is none. 400 "invalid task ID" when the path id
// is not a UUID, 404 "task not found", 500 "database error".
//
// taskEvents answers 200 with the task's newest 100 events, newest first, as
// [{"event_type":...,"created_at":...},...] built by the database ("[]" when
// there are none, also for an unknown id); with "?data=1" each object also
// carries its "event_data". 400 "invalid task ID", 500 "events query failed".
//
// taskAttempts ("GET /v1/tasks/{id}/attempts") answers 200 with the task's
// attempts, newest first, each {attempt_no, worker_id, worker_name, status,
// error_code, finished_at, result_hash} (null where there is none); 400
// "invalid task ID", 404 "task not found", 500 "attempts query failed".
#ifndef VORN_COORDINATOR_API_TASK_STATUS_H_
#define VORN_COORDINATOR_API_TASK_STATUS_H_

#include "db/pool.h"
#include "http/message.h"

namespace vorn::coordinator {

// getTask's reply from a successful tasks::kGetTask result (tasks/task_row.h): 200 with the task
// object, 404 "task not found" without a row, 500 "database error" when a
// time is missing.
http::Response taskReply(const db::Result& res);
// $1: task id. One column: the whole event array as JSON text.
extern const db::Statement kTaskEvents;

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_TASK_STATUS_H_
