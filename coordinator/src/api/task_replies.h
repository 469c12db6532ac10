// The one table from a lifecycle outcome (tasks/outcome.h) to the HTTP reply
// the handlers send: every status and message of the task routes is here.
// Stateless and thread-safe.
#ifndef VORN_COORDINATOR_API_TASK_REPLIES_H_
#define VORN_COORDINATOR_API_TASK_REPLIES_H_

#include <string>
#include <string_view>

#include "http/message.h"
#include "tasks/outcome.h"

namespace vorn::coordinator {

// The reply to an outcome that carries nothing more: every refusal and
// failure (the fixed error body), kNoTask (204), kReleased. Not for the
// outcomes with a body of their own, which the overloads below answer.
http::Response reply(tasks::Outcome o);

// The status and error text that reply(o) answers for a refusal or failure
// (the batch route puts them into its per-item results).
struct ErrorReply {
  int status;
  std::string_view message;
};
ErrorReply errorReply(tasks::Outcome o);

// createTask: 201 or 200 with payload_hash, status and task_id.
http::Response reply(const tasks::Created& c, const std::string& payloadHash);
// A claim: 200 with the ClaimedTask, written by its field table.
http::Response reply(const tasks::Claimed& c);
// renewLease: 200 with lease_expires_at and "renewed".
http::Response reply(const tasks::Renewed& r);
// submitResult: 200 "verified" with result_hash, or 422 with reason and the
// task's new status.
http::Response reply(const tasks::Finished& f);
// cancelTask: getTask's object.
http::Response reply(const tasks::Cancelled& c);
// retryTask: getTask's object.
http::Response reply(const tasks::Retried& r);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_TASK_REPLIES_H_
