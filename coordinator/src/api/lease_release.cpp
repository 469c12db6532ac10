// Handing a lease back: a worker that stops before its task is done returns
// the task to the queue at once instead of leaving it to the reaper.
#include <string>

#include "api/server.h"
#include "api/uuid.h"
#include "http/json_io.h"
#include "vorn/json.h"

namespace vorn::coordinator {

namespace {

// One statement, so one transaction: the task goes back to "queued" with the
// claim's attempt given back (a hand-back is not a failure and must not use
// up max_attempts), the attempt row ends as "expired" with the error code
// "released", and the "released" event is written. The conditions are the
// renewal's: only the holder of a live lease can hand it back. The attempt
// and event statements see the task only through `released`, so they write
// nothing when the lease was not there.
constexpr db::Statement kReleaseLease{
    "release_lease",
    "WITH released AS ("
    "UPDATE tasks SET status = 'queued', assigned_worker_id = NULL, lease_token = NULL, "
    "lease_expires_at = NULL, attempts = attempts - 1, updated_at = NOW() "
    "WHERE id = $1::uuid AND assigned_worker_id = $2::uuid AND lease_token = $3::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "RETURNING id, task_type, required_device, target_worker_id, attempts + 1 AS attempt_no), "
    "ended AS ("
    "UPDATE task_attempts a SET status = 'expired', finished_at = NOW(), "
    "error_code = 'released' "
    "FROM released r WHERE a.task_id = r.id AND a.lease_token = $3::uuid "
    "AND a.status = 'running' RETURNING a.task_id), "
    "event AS ("
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "SELECT id, 'released', jsonb_build_object('worker_id', $2::text, 'attempt', attempt_no) "
    "FROM released RETURNING task_id) "
    "SELECT task_type, required_device, COALESCE(target_worker_id::text, ''), "
    // Other coordinators' waiting claims hear of it with the commit (the
    // notice as ClaimWaiters::notice writes it; $4 is its origin).
    "pg_notify('vorn_queued', $4 || ' ' || task_type || ' ' || required_device || ' ' || "
    "COALESCE(target_worker_id::text, '')) "
    "FROM released"};

}  // namespace

http::Response Server::releaseLease(const http::Request& r) const {
  std::string taskID(r.pathValue("id"));
  std::string leaseToken;
  if (!http::decodeJSON(r, {json::field("lease_token", &leaseToken)}) || !validUUID(taskID) ||
      !validUUID(leaseToken)) {
    return http::errorResponse(400, "invalid lease request");
  }

  db::Result res = db->exec(kReleaseLease, {taskID, r.clientId(), leaseToken, waiters->origin()});
  if (!res.ok() || res.rows() != 1) return http::errorResponse(409, "lease expired or invalid");

  metrics.count(TaskEvent::kReleased, res.get(0, 0));
  notifyQueued(taskID, QueuedTask{std::string(res.get(0, 0)), std::string(res.get(0, 1)),
                                  std::string(res.get(0, 2))});
  return http::jsonResponse(200, http::JSONMap().str("status", "released"));
}

}  // namespace vorn::coordinator
