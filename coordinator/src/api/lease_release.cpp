// Handing a lease back: a worker that stops before its task is done returns
// the task to the queue at once instead of leaving it to the reaper, and so
// does the coordinator itself for a claim whose reply it could not deliver.
#include <string>

#include "api/server.h"
#include "api/uuid.h"
#include "app/log.h"
#include "http/json_io.h"
#include "vorn/json.h"
#include "vorn/worker_api.h"

namespace vorn::coordinator {

namespace {

// One statement, so one transaction: the task goes back to "queued", the
// attempt row ends as "expired" with the error code "released", and the
// "released" event is written. The conditions are the renewal's: only the
// holder of a live lease can hand it back. The attempt and event statements
// see the task only through `released`, so they write nothing when the lease
// was not there.
//
// A hand-back is not a failure, so the claim's attempt is given back and does
// not use up max_attempts; but only for as many releases as the task has
// attempts, or a worker that claims and releases one task without end would
// keep it alive for ever. Past that, a release counts as an expired attempt,
// written as the reaper writes one: the task is queued again while attempts
// are left and "failed" once they are used up, with the reaper's last_error.
// The earlier releases are counted through the primary key's task_id prefix;
// a task has only a few attempts.
constexpr db::Statement kReleaseLease{
    "release_lease_bounded",
    "WITH earlier AS ("
    "SELECT count(*) AS releases FROM task_attempts "
    "WHERE task_id = $1::uuid AND error_code = 'released'), "
    "released AS ("
    "UPDATE tasks t SET "
    "status = (CASE WHEN e.releases < t.max_attempts OR t.attempts < t.max_attempts "
    "THEN 'queued' ELSE 'failed' END)::task_status, "
    "attempts = CASE WHEN e.releases < t.max_attempts THEN t.attempts - 1 ELSE t.attempts END, "
    "last_error = CASE WHEN e.releases < t.max_attempts THEN t.last_error "
    "ELSE 'worker lease expired' END, "
    "assigned_worker_id = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = NOW() "
    "FROM earlier e "
    "WHERE t.id = $1::uuid AND t.assigned_worker_id = $2::uuid AND t.lease_token = $3::uuid "
    "AND t.status = 'running' AND t.lease_expires_at > clock_timestamp() "
    "RETURNING t.id, t.task_type, t.required_device, t.target_worker_id, t.status, "
    "CASE WHEN e.releases < t.max_attempts THEN t.attempts + 1 ELSE t.attempts END "
    "AS attempt_no), "
    "ended AS ("
    "UPDATE task_attempts a SET status = 'expired', finished_at = NOW(), "
    "error_code = 'released' "
    "FROM released r WHERE a.task_id = r.id AND a.lease_token = $3::uuid "
    "AND a.status = 'running' RETURNING a.task_id), "
    "event AS ("
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "SELECT id, 'released', jsonb_build_object('worker_id', $2::text, 'attempt', attempt_no) "
    "FROM released RETURNING task_id) "
    "SELECT task_type, required_device, COALESCE(target_worker_id::text, ''), status::text, "
    // Other coordinators' waiting claims hear of a queued task with the
    // commit (the notice as ClaimWaiters::notice writes it; $4 is its origin).
    "(SELECT pg_notify('vorn_queued', $4 || ' ' || task_type || ' ' || required_device || ' ' || "
    "COALESCE(target_worker_id::text, '')) WHERE status = 'queued') "
    "FROM released"};

}  // namespace

Server::HandBack Server::handBack(const std::string& taskID, const std::string& workerID,
                                  const std::string& leaseToken) const {
  db::Result res = db->exec(kReleaseLease, {taskID, workerID, leaseToken, waiters->origin()});
  if (!res.ok()) return HandBack::kFailed;
  if (res.rows() != 1) return HandBack::kNoLease;

  const std::string kind(res.get(0, 0));
  metrics.count(TaskEvent::kReleased, kind);
  if (res.get(0, 3) == "queued") {
    notifyQueued(taskID, QueuedTask{kind, std::string(res.get(0, 1)), std::string(res.get(0, 2))});
  } else {
    metrics.count(TaskEvent::kFailed, kind);
  }
  return HandBack::kReleased;
}

void Server::handBackUndelivered(const std::string& taskID, const std::string& workerID,
                                 const std::string& leaseToken) const {
  if (handBack(taskID, workerID, leaseToken) == HandBack::kFailed) {
    logLine("undelivered claim of task " + taskID + ": lease hand-back failed");
  }
}

http::Response Server::releaseLease(const http::Request& r) const {
  std::string taskID(r.pathValue("id"));
  LeaseRequest req;
  if (!http::decodeJSON(r, lease_request_fields(&req)) || !validUUID(taskID) ||
      !validUUID(req.lease_token)) {
    return http::errorResponse(400, "invalid lease request");
  }

  switch (handBack(taskID, r.clientId(), req.lease_token)) {
    case HandBack::kReleased:
      // Also when the release used up the task's last attempt: the lease was
      // handed back all the same, which is all the worker asked.
      return http::jsonResponse(200, http::JSONMap().str("status", "released"));
    case HandBack::kNoLease:
      return http::errorResponse(409, "lease expired or invalid");
    case HandBack::kFailed:
      break;
  }
  // The statement did not run to its end: the lease may still be live.
  return http::errorResponse(500, "lease release failed");
}

}  // namespace vorn::coordinator
