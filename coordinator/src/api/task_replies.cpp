/*
 * Turns the outcome of a task operation into the HTTP response for it. One switch holds the status
 * and message of the outcomes that need nothing more, and both the plain reply and the batch
 * route's error reply read from it. The overloads for result records first compare the outcome
 * with their own successes and build a body from the record's fields; any other outcome goes to
 * the plain overload, and so to the switch. Cancelled and retried tasks are rendered by taskReply,
 * so they look the same as a task that was fetched. No state is kept between calls.
 */
#include "api/task_replies.h"

#include "api/auth.h"
#include "api/task_status.h"
#include "http/json_io.h"
#include "vorn/json_writer.h"
#include "vorn/rfc3339.h"
#include "vorn/worker_api.h"

namespace vorn::coordinator {

namespace {

using tasks::Outcome;

// The message points at a string literal, which lives as long as the program. That lets errorReply
// hand out a view of it after this struct is gone; a text built at run time would leave that view
// dangling.
struct Fixed {
  int status;
  const char* message;  // the error body's text; null for a reply without a body
};

// Outcomes with their own replies (a body built from the outcome's record)
// are not in this table.
Fixed fixed(Outcome o) {
  // There is no default case, so a compiler that checks switches over enums can point out an
  // outcome added without a reply. Until it gets a case here, such an outcome falls through to the
  // 500 below the switch.
  switch (o) {
    case Outcome::kInvalidRequest:
      return {400, "invalid request"};
    case Outcome::kInvalidTask:
      return {400, "invalid task specification"};
    case Outcome::kInvalidTargetOrKey:
      return {400, "invalid target worker or idempotency key"};
    case Outcome::kInvalidPayload:
      return {400, "invalid payload"};
    case Outcome::kInvalidWait:
      return {400, "wait must be whole seconds from 0 to 30"};
    case Outcome::kTooManyClaims:
      return {429, "too many claims"};
    case Outcome::kInvalidLeaseRequest:
      return {400, "invalid lease request"};
    case Outcome::kInvalidResultRequest:
      return {400, "invalid result request"};
    case Outcome::kInvalidTaskID:
      return {400, "invalid task ID"};
    case Outcome::kInvalidWorkerID:
      return {400, "invalid worker ID"};

    // The one entry with a null message: reply() then sends the bare status, and errorReply()
    // gives an empty text.
    case Outcome::kNoTask:
      return {204, nullptr};

    case Outcome::kUnknownWorker:
      return {401, "invalid worker token"};
    case Outcome::kWorkerNotActive:
      return {409, "worker is not active"};
    case Outcome::kTargetNotRegistered:
      return {400, "target worker is not registered"};
    case Outcome::kKeyUsedForOtherTask:
      return {409, "idempotency key already used for a different task"};
    case Outcome::kLeaseInvalid:
      return {409, "lease expired or invalid"};
    case Outcome::kLeaseGone:
      return {409, "task lease is no longer valid"};
    case Outcome::kExpiredDuringVerification:
      return {409, "task lease expired during verification"};
    case Outcome::kInvalidResult:
      return {400, "invalid result"};
    case Outcome::kTaskNotFound:
      return {404, "task not found"};
    case Outcome::kAlreadyFinished:
      return {409, "task already finished"};
    case Outcome::kWorkerNotFound:
      return {404, "worker not found"};
    case Outcome::kTaskNotFinished:
      return {409, "task is not finished"};
    case Outcome::kAlreadySucceeded:
      return {409, "task already succeeded"};

    case Outcome::kWorkerAuthFailed:
      return {500, "worker authentication failed"};
    case Outcome::kDatabaseError:
      return {500, "database error"};
    case Outcome::kTaskCreationFailed:
      return {500, "task creation failed"};
    case Outcome::kTaskLookupFailed:
      return {500, "task lookup failed"};
    case Outcome::kEventCreationFailed:
      return {500, "event creation failed"};
    case Outcome::kTaskCommitFailed:
      return {500, "task commit failed"};
    case Outcome::kSelectionFailed:
      return {500, "task selection failed"};
    case Outcome::kAssignmentFailed:
      return {500, "task assignment failed"};
    case Outcome::kAttemptRecordingFailed:
      return {500, "attempt recording failed"};
    case Outcome::kEventRecordingFailed:
      return {500, "event recording failed"};
    case Outcome::kClaimCommitFailed:
      return {500, "claim commit failed"};
    case Outcome::kRenewalFailed:
      return {500, "lease renewal failed"};
    // The statement did not run to its end: the lease may still be live.
    case Outcome::kReleaseFailed:
      return {500, "lease release failed"};
    case Outcome::kAttemptCompletionFailed:
      return {500, "attempt completion failed"};
    case Outcome::kTaskCompletionFailed:
      return {500, "task completion failed"};
    case Outcome::kWorkerStatisticsFailed:
      return {500, "worker statistics update failed"};
    case Outcome::kAttemptUpdateFailed:
      return {500, "attempt update failed"};
    case Outcome::kTaskUpdateFailed:
      return {500, "task update failed"};
    case Outcome::kEventUpdateFailed:
      return {500, "event update failed"};
    case Outcome::kCommitFailed:
      return {500, "commit failed"};
    case Outcome::kCancellationFailed:
      return {500, "task cancellation failed"};
    case Outcome::kCancelCommitFailed:
      return {500, "cancel commit failed"};
    case Outcome::kRevocationFailed:
      return {500, "worker revocation failed"};
    case Outcome::kRetryFailed:
      return {500, "task retry failed"};
    case Outcome::kRetryCommitFailed:
      return {500, "retry commit failed"};

    // Named only to keep the switch complete; they leave it for the 500 below. kReleased is among
    // them although reply(Outcome) does answer it, because that function handles it before it
    // looks here. errorReply(kReleased) would therefore give 500.
    case Outcome::kCreated:
    case Outcome::kSameTask:
    case Outcome::kClaimed:
    case Outcome::kRenewed:
    case Outcome::kReleased:
    case Outcome::kAccepted:
    case Outcome::kRejected:
    case Outcome::kCancelled:
    case Outcome::kAlreadyCancelled:
    case Outcome::kWorkerRevoked:
    case Outcome::kRetried:
      break;
  }
  return {500, "internal error"};  // an outcome with a body of its own, passed here by mistake
}

}  // namespace

// A null message becomes "" because a string_view must not be built from a null pointer. For
// example, kLeaseGone gives 409 with "task lease is no longer valid", and kNoTask gives 204 with
// an empty message.
ErrorReply errorReply(Outcome o) {
  const Fixed f = fixed(o);
  return {f.status, f.message ? f.message : ""};
}

// kReleased has to be tested before the table is read, since the table would turn this success
// into a 500.
http::Response reply(Outcome o) {
  if (o == Outcome::kReleased) {
    // Also when the release used up the task's last attempt: the lease was
    // handed back all the same, which is all the worker asked.
    return http::jsonResponse(200, http::JSONMap().str("status", "released"));
  }
  const Fixed f = fixed(o);
  // A 204 response carries no body, so it is built by hand instead of through errorResponse, which
  // is for replies with an error text.
  if (!f.message) {
    http::Response none;
    none.status = f.status;
    return none;
  }
  return http::errorResponse(f.status, f.message);
}

// A request that matched an existing task is a success too: 200 instead of 201, with the same
// three members. The task's status is taken from the record, not assumed. The hash comes from the
// caller and goes unused when the outcome is a refusal or failure.
http::Response reply(const tasks::Created& c, const std::string& payloadHash) {
  if (c.outcome != Outcome::kCreated && c.outcome != Outcome::kSameTask) return reply(c.outcome);
  return http::jsonResponse(c.outcome == Outcome::kCreated ? 201 : 200,
                            http::JSONMap()
                                .str("payload_hash", payloadHash)
                                .str("status", tasks::text(c.status))
                                .str("task_id", c.taskID));
}

// The field table is built over the address of a local copy, so the caller's const record stays
// untouched. The copy is made only once the outcome is known to be kClaimed.
http::Response reply(const tasks::Claimed& c) {
  if (c.outcome != Outcome::kClaimed) return reply(c.outcome);
  // The payload is the database's rendering; http::writeJSON compacts it.
  ClaimedTask t = c.task;
  std::string doc;
  json::Writer wr(&doc);
  json::write_record(wr, claimed_task_fields(&t));
  return http::jsonResponse(200, http::RawJSON{doc});
}

// The lease end is read only for kRenewed; it is held in microseconds and sent as RFC 3339 text.
http::Response reply(const tasks::Renewed& r) {
  if (r.outcome != Outcome::kRenewed) return reply(r.outcome);
  return http::jsonResponse(200, http::JSONMap()
                                     .str("lease_expires_at", rfc3339_micros(r.leaseEndMicros))
                                     .str("status", "renewed"));
}

http::Response reply(const tasks::Finished& f) {
  if (f.outcome == Outcome::kAccepted) {
    return http::jsonResponse(
        200, http::JSONMap().str("result_hash", f.resultHash).str("status", "verified"));
  }
  // kRejected is not kInvalidResult: this one answers 422 with the reason "invalid_result" and the
  // task's status, while kInvalidResult goes on to the table and answers 400 with "invalid
  // result".
  if (f.outcome == Outcome::kRejected) {
    return http::jsonResponse(
        422, http::JSONMap().str("reason", "invalid_result").str("status", tasks::text(f.status)));
  }
  return reply(f.outcome);
}

// Cancelling a task that is already cancelled gets the same kind of reply as the first cancel, so
// a client can repeat the call. The record's task must hold a row with the columns in the order
// taskReply reads them; with no row the reply becomes 404, and without a created or updated time
// 500.
http::Response reply(const tasks::Cancelled& c) {
  if (c.outcome != Outcome::kCancelled && c.outcome != Outcome::kAlreadyCancelled) {
    return reply(c.outcome);
  }
  return taskReply(c.task);
}

// Needs the same row in the record as the cancel reply. Refusals such as kTaskNotFinished and
// kAlreadySucceeded take their 409 from the table, and the row is not looked at.
http::Response reply(const tasks::Retried& r) {
  if (r.outcome != Outcome::kRetried) return reply(r.outcome);
  return taskReply(r.task);
}

}  // namespace vorn::coordinator
