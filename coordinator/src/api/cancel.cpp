// Operator cancellation: "POST /v1/tasks/{id}/cancel" (Server::cancelTask),
// behind apiAuth. No body is read; the transition is tasks::Lifecycle::cancel.
//
// Replies: 200 with getTask's object (also, writing nothing, for a task
// already cancelled); 400 "invalid task ID"; 404 "task not found"; 409 "task
// already finished" for "succeeded" and "failed"; 500 "database error",
// "task lookup failed", "task cancellation failed", "event recording failed"
// or "cancel commit failed".
#include "api/server.h"
#include "api/task_replies.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"

namespace vorn::coordinator {

http::Response Server::cancelTask(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return reply(tasks::Outcome::kInvalidTaskID);
  return reply(tasks_->cancel(id, r.queuedAt));
}

}  // namespace vorn::coordinator
