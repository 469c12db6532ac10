// Operator retry: "POST /v1/tasks/{id}/retry" (Server::retryTask), behind
// apiAuth. No body is read; the transition is tasks::Lifecycle::retry.
//
// Replies: 200 with getTask's object; 400 "invalid task ID"; 404 "task not
// found"; 409 "task is not finished" for "queued" and "running", "task
// already succeeded" for "succeeded"; 500 "database error", "task lookup
// failed", "task retry failed", "event recording failed" or "retry commit
// failed".
#include "api/server.h"
#include "api/task_replies.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"

namespace vorn::coordinator {

http::Response Server::retryTask(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return reply(tasks::Outcome::kInvalidTaskID);
  return reply(tasks_->retry(id, r.queuedAt));
}

}  // namespace vorn::coordinator
