// Operator cancellation: "POST /v1/tasks/{id}/cancel" (Server::cancelTask),
// behind apiAuth. No body is read.
//
// A "queued" or "running" task becomes "cancelled" in one transaction: its
// lease is cleared, the running attempt ends "expired" with error_code
// "cancelled" (the lease was taken back without a verdict on a result, as
// when it runs out), and one "cancelled" event records the status it had.
// Replies: 200 with getTask's object (also, writing nothing, for a task
// already cancelled); 400 "invalid task ID"; 404 "task not found"; 409 "task
// already finished" for "succeeded" and "failed"; 500 "database error",
// "task lookup failed", "task cancellation failed", "event recording failed"
// or "cancel commit failed".
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "api/task_status.h"
#include "api/uuid.h"
#include "http/json_io.h"

namespace vorn::coordinator {

namespace {

// Waits for a result submission or a renewal that holds the row: a result
// committed first leaves the task finished (409); a cancellation committed
// first leaves them no "running" row with their lease, so they get their
// usual 409s. Claims and the reaper skip the row while it is held.
constexpr db::Statement kLockTaskStatus{
    "lock_task_status", "SELECT status::text FROM tasks WHERE id = $1::uuid FOR UPDATE"};

// Runs before the task update, which clears the lease token it matches.
constexpr db::Statement kAttemptCancelled{
    "attempt_cancelled",
    "UPDATE task_attempts SET status = 'expired', finished_at = NOW(), error_code = 'cancelled' "
    "WHERE task_id = $1::uuid AND status = 'running' "
    "AND lease_token = (SELECT lease_token FROM tasks WHERE id = $1::uuid)"};

constexpr db::Statement kTaskCancelled{
    "task_cancelled",
    "UPDATE tasks SET status = 'cancelled', assigned_worker_id = NULL, lease_token = NULL, "
    "lease_expires_at = NULL, updated_at = NOW() "
    "WHERE id = $1::uuid AND status IN ('queued', 'running')"};

constexpr db::Statement kInsertCancelledEvent{
    "insert_cancelled_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'cancelled', jsonb_build_object('previous_status', $2::text))"};

}  // namespace

http::Response Server::cancelTask(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return http::errorResponse(400, "invalid task ID");

  db::PooledConnection conn = db->acquire(r.queuedAt);
  if (!conn.ok()) return http::errorResponse(500, "database error");

  // The task is read again after the lock, so that an already cancelled task
  // answers as it stands without another round trip.
  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t lock = first.add(kLockTaskStatus, id);
  const size_t current = first.add(kGetTask, id);
  std::vector<db::Result> res = conn->run(first);
  if (!res[begin].ok()) return http::errorResponse(500, "database error");
  if (!res[lock].ok()) return http::errorResponse(500, "task lookup failed");
  if (res[lock].rows() == 0) return http::errorResponse(404, "task not found");
  const std::string status(res[lock].get(0, 0));
  if (status == "cancelled") {
    if (!res[current].ok()) return http::errorResponse(500, "database error");
    return taskReply(res[current]);
  }
  if (status != "queued" && status != "running") {
    return http::errorResponse(409, "task already finished");
  }

  db::Pipeline second;
  const size_t attempt = second.add(kAttemptCancelled, id);
  const size_t task = second.add(kTaskCancelled, id);
  const size_t event = second.add(kInsertCancelledEvent, id, status);
  const size_t after = second.add(kGetTask, id);
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  if (!w[attempt].ok() || !w[task].ok() || w[task].affected() != 1) {
    return http::errorResponse(500, "task cancellation failed");
  }
  if (!w[event].ok()) return http::errorResponse(500, "event recording failed");
  if (!w[after].ok()) return http::errorResponse(500, "database error");
  if (!db::committed(w[commit])) return http::errorResponse(500, "cancel commit failed");
  if (w[after].rows() == 1) metrics.count(TaskEvent::kCancelled, w[after].get(0, 1));
  return taskReply(w[after]);
}

}  // namespace vorn::coordinator
