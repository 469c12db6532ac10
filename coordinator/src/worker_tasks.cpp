// Claims, lease renewals and result submissions: the worker's side of a
// task's road from "queued" through "running" to "succeeded" or back.
#include <cstdint>
#include <string>

#include "db/storable.h"
#include "jsonio.h"
#include "server.h"
#include "vorn/canonical_json.h"
#include "vorn/json_writer.h"
#include "vorn/rfc3339.h"
#include "vorn/sha256.h"
#include "vorn/workload.h"

namespace vorn::coordinator {

namespace {

// ---- claim ----

constexpr db::Statement kWorkerActive{"worker_active",
                                      "SELECT EXISTS (SELECT 1 FROM workers WHERE id = $1::uuid "
                                      "AND last_heartbeat_at > NOW() - INTERVAL '2 minutes')"};

// Highest priority first, then oldest; rows other claims hold are skipped,
// so concurrent claims never wait for each other or take the same task. The
// payload is read only for the chosen row: selecting it beside the sort would
// make the database detoast every queued payload before picking one.
constexpr db::Statement kSelectClaimable{
    "select_claimable_task",
    "WITH picked AS ("
    "SELECT q.id FROM tasks q "
    "WHERE q.status = 'queued' "
    "AND q.attempts < q.max_attempts "
    "AND (q.target_worker_id IS NULL OR q.target_worker_id = $1::uuid) "
    "AND EXISTS (SELECT 1 FROM worker_capabilities c "
    "WHERE c.worker_id = $1::uuid AND c.capability = q.task_type) "
    "AND (q.required_device = 'either' OR EXISTS (SELECT 1 FROM worker_capabilities c "
    "WHERE c.worker_id = $1::uuid AND c.capability = q.required_device)) "
    "ORDER BY q.priority DESC, q.created_at ASC "
    "LIMIT 1 "
    "FOR UPDATE OF q SKIP LOCKED) "
    "SELECT t.id::text, t.task_type, t.required_device, t.payload::text, t.payload_hash "
    "FROM tasks t JOIN picked p ON t.id = p.id"};

// Lease times travel as epoch microseconds so that no text format of the
// server's time zone setting is involved.
constexpr db::Statement kAssignTask{
    "assign_task",
    "UPDATE tasks SET status = 'running', assigned_worker_id = $3::uuid, "
    "lease_token = gen_random_uuid(), "
    "lease_expires_at = NOW() + ($2::integer * INTERVAL '1 second'), "
    "attempts = attempts + 1, updated_at = NOW() "
    "WHERE id = $1::uuid "
    "RETURNING lease_token::text, "
    "(EXTRACT(EPOCH FROM lease_expires_at) * 1000000)::bigint, attempts"};

// Records the attempt under the lease token that kAssignTask returned. submitResult later finds
// this row by task and token, so both must be the values of the same claim.
constexpr db::Statement kInsertAttempt{
    "insert_attempt",
    "INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
    "VALUES ($1::uuid, $2::uuid, $3::integer, $4::uuid, 'running')"};

constexpr db::Statement kInsertClaimedEvent{
    "insert_claimed_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'claimed', "
    "jsonb_build_object('worker_id', $2::text, 'attempt', $3::integer))"};

// ---- lease renewal ----

constexpr db::Statement kRenewLease{
    "renew_lease",
    "UPDATE tasks SET lease_expires_at = NOW() + ($1::integer * INTERVAL '1 second'), "
    "updated_at = NOW() "
    "WHERE id = $2::uuid AND assigned_worker_id = $3::uuid AND lease_token = $4::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "RETURNING (EXTRACT(EPOCH FROM lease_expires_at) * 1000000)::bigint"};

// ---- result ----

constexpr db::Statement kLockLeasedTask{
    "lock_leased_task",
    "SELECT task_type, payload::text, attempts, max_attempts "
    "FROM tasks "
    "WHERE id = $1::uuid AND assigned_worker_id = $2::uuid AND lease_token = $3::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "FOR UPDATE"};

// The token picks out the one attempt, so earlier attempts at the same task keep their own
// outcome. The lease end is not checked here; that is left to the task update that follows in the
// same transaction.
constexpr db::Statement kAttemptSucceeded{
    "attempt_succeeded",
    "UPDATE task_attempts SET status = 'succeeded', finished_at = NOW(), result_hash = $3 "
    "WHERE task_id = $1::uuid AND lease_token = $2::uuid"};

// Either outcome finishes the task only while its lease lives by the
// database's clock, the one that set the lease end: the coordinator's own
// clock may be off. Verification can outlast the lease, so this is checked
// again here, after it.
constexpr db::Statement kTaskSucceeded{
    "task_succeeded",
    "UPDATE tasks SET status = 'succeeded', result = $2::jsonb, result_hash = $3, "
    "assigned_worker_id = NULL, lease_token = NULL, lease_expires_at = NULL, "
    "completed_at = NOW(), updated_at = NOW() "
    "WHERE id = $1::uuid AND lease_expires_at > clock_timestamp()"};

// Runs after kTaskSucceeded has changed its row and in the same transaction, so the count rises
// only together with a finished task.
constexpr db::Statement kCreditWorker{
    "credit_worker",
    "UPDATE workers SET tasks_completed = tasks_completed + 1, updated_at = NOW() "
    "WHERE id = $1::uuid"};

constexpr db::Statement kInsertSucceededEvent{
    "insert_succeeded_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'succeeded', "
    "jsonb_build_object('worker_id', $2::text, 'result_hash', $3::text))"};

// Like kAttemptSucceeded, this relies on the later task update to refuse a lease that has run out.
constexpr db::Statement kAttemptFailed{
    "attempt_failed",
    "UPDATE task_attempts SET status = 'failed', finished_at = NOW(), "
    "error_code = 'invalid_result' "
    "WHERE task_id = $1::uuid AND lease_token = $2::uuid"};

// $2 is "queued" or "failed", chosen by submitResult. attempts is left alone, so a refused result
// uses up one of max_attempts. Clearing the token means the same lease cannot submit a second
// time.
constexpr db::Statement kTaskRejected{
    "task_rejected",
    "UPDATE tasks SET status = $2::task_status, assigned_worker_id = NULL, lease_token = NULL, "
    "lease_expires_at = NULL, last_error = 'invalid result', updated_at = NOW() "
    "WHERE id = $1::uuid AND lease_expires_at > clock_timestamp()"};

constexpr db::Statement kInsertVerificationFailedEvent{
    "insert_verification_failed_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'verification_failed', jsonb_build_object('reason', 'invalid_result'))"};

}  // namespace

// Checks the worker's heartbeat, then selects a task, assigns it and records the attempt and the
// event in one transaction. A return before the commit leaves the task queued with its attempts
// unchanged. The answer is built after the commit, so a worker is never handed a lease token that
// was not stored.
http::Response Server::claimTask(const http::Request& r) const {
  const std::string& workerID = r.workerId();

  db::Result active = db->exec(kWorkerActive, {workerID});
  // A worker whose last heartbeat is 121 seconds old gets this 409, and so does an id with no row,
  // because EXISTS is then false. PostgreSQL writes a true boolean as "t".
  if (!active.ok() || active.rows() != 1 || active.get(0, 0) != "t") {
    return errorResponse(409, "worker is not active");
  }

  db::Transaction tx = db->begin();
  if (!tx.ok()) return errorResponse(500, "database error");

  db::Result sel = tx.exec(kSelectClaimable, {workerID});
  if (!sel.ok()) return errorResponse(500, "task selection failed");
  // No row also comes back when the only suitable tasks are locked by other claims, since those
  // are skipped. So 204 means nothing can be taken now, not that the queue is empty.
  if (sel.rows() == 0) {
    http::Response none;
    none.status = 204;
    return none;
  }
  std::string taskID(sel.get(0, 0));

  // The values are bound by number, not by their place in the SQL text: $1 is the task, $2 the
  // lease seconds and $3 the worker.
  db::Result upd = tx.exec(kAssignTask, {taskID, cfg.LeaseSeconds, workerID});
  if (!upd.ok() || upd.rows() != 1) return errorResponse(500, "task assignment failed");
  std::string leaseToken(upd.get(0, 0));
  // RETURNING gives the row as it is after the update, so a task that had attempts 0 reports
  // attempt 1 here.
  std::optional<int64_t> leaseEnd = upd.get_int(0, 1);
  std::optional<int64_t> attempt = upd.get_int(0, 2);
  if (!leaseEnd || !attempt) return errorResponse(500, "task assignment failed");

  if (!tx.exec(kInsertAttempt, {taskID, workerID, *attempt, leaseToken}).ok()) {
    return errorResponse(500, "attempt recording failed");
  }
  if (!tx.exec(kInsertClaimedEvent, {taskID, workerID, *attempt}).ok()) {
    return errorResponse(500, "event recording failed");
  }
  // The row stays locked until this commit, which is what keeps other claims off the task while
  // its attempt and event are written.
  if (!tx.commit().ok()) return errorResponse(500, "claim commit failed");

  // ClaimedTask, members in its declared order.
  std::string doc;
  // sel was read before the assignment, but the columns used below are not among those kAssignTask
  // changes, so they are still current.
  json::Writer w(&doc);
  w.begin_object();
  w.key("task_id");
  w.string(taskID);
  w.key("kind");
  w.string(sel.get(0, 1));
  w.key("payload");
  w.raw(sel.get(0, 3));  // the database's rendering; writeJSON compacts it
  w.key("payload_hash");
  w.string(sel.get(0, 4));
  w.key("lease_token");
  w.string(leaseToken);
  w.key("lease_expires_at");
  w.string(rfc3339_micros(*leaseEnd));
  w.key("required_device");
  w.string(sel.get(0, 2));
  w.key("lease_seconds");
  w.int64(cfg.LeaseSeconds);
  w.key("attempt");
  w.int64(*attempt);
  w.end_object();
  return jsonResponse(200, RawJSON{doc});
}

// One UPDATE both checks the lease and extends it, so the lease cannot change hands between the
// two. The new end counts from now and is not added to the old one: with 60 lease seconds, a
// renewal made with 20 left gives 60, not 80. The token stays the same.
http::Response Server::renewLease(const http::Request& r) const {
  std::string taskID(r.pathValue("id"));
  std::string leaseToken;
  // The operands run left to right: decodeJSON has to fill leaseToken before validUUID reads it.
  // Checking both ids here keeps malformed text away from the ::uuid casts in the statement.
  if (!decodeJSON(r, {json::field("lease_token", &leaseToken)}) || !validUUID(taskID) ||
      !validUUID(leaseToken)) {
    return errorResponse(400, "invalid lease request");
  }

  db::Result res = db->exec(kRenewLease, {cfg.LeaseSeconds, taskID, r.workerId(), leaseToken});
  std::optional<int64_t> leaseEnd;
  // leaseEnd stays empty when the task, worker or token does not match, when the task is no longer
  // running, when the lease has ended and when the statement fails. All of these get the same 409.
  if (res.ok() && res.rows() == 1) leaseEnd = res.get_int(0, 0);
  if (!leaseEnd) return errorResponse(409, "lease expired or invalid");

  return jsonResponse(
      200, JSONMap().str("lease_expires_at", rfc3339_micros(*leaseEnd)).str("status", "renewed"));
}

// Locks the leased task, verifies the result and then writes one of two outcomes. An accepted
// result finishes the attempt and the task and credits the worker; a refused one fails the attempt
// and sends the task back to the queue or to "failed". Each path has its own event and commit, and
// returning before that commit discards the whole outcome.
http::Response Server::submitResult(const http::Request& r) const {
  const std::string& workerID = r.workerId();
  std::string taskID(r.pathValue("id"));
  std::string leaseToken;
  std::string result;        // raw JSON text; empty when the member is absent
  json::Document resultDoc;  // parsed once, for both verification and the hash
  // The result is parsed last, once decoding has filled it and both ids have passed. All this
  // happens before a transaction is opened, so a malformed request never locks a task.
  if (!decodeJSON(r,
                  {json::field("lease_token", &leaseToken), json::raw_field("result", &result)}) ||
      !validUUID(taskID) || !validUUID(leaseToken) || !resultDoc.Parse(result).ok()) {
    return errorResponse(400, "invalid result request");
  }

  db::Transaction tx = db->begin();
  if (!tx.ok()) return errorResponse(500, "database error");

  // The lock is held through verification until the transaction ends, so two submissions for one
  // lease cannot be judged side by side. Once either outcome is committed the token is gone from
  // the row, and a repeat matches nothing.
  db::Result task = tx.exec(kLockLeasedTask, {taskID, workerID, leaseToken});
  if (!task.ok()) return errorResponse(500, "task lookup failed");
  if (task.rows() == 0) return errorResponse(409, "task lease is no longer valid");
  std::string kind(task.get(0, 0));
  std::optional<int64_t> attempts = task.get_int(0, 2);
  std::optional<int64_t> maxAttempts = task.get_int(0, 3);
  // The counts matter only when the result is refused, but they are checked before either path has
  // written anything.
  if (!attempts || !maxAttempts) return errorResponse(500, "task lookup failed");

  // The payload comes from the locked row, so the result is checked against the stored task and
  // not against anything the worker sends back.
  bool accepted = verifyResult(kind, task.get(0, 1), resultDoc.root());
  // The task updates below refuse a lease that ran out during verification;
  // the transaction is then rolled back, so nothing is written.
  constexpr const char* kExpired = "task lease expired during verification";

  if (accepted) {
    // Verification reads 0e-1000000 as zero, but jsonb cannot hold it.
    if (!db::jsonb_storable(resultDoc.root())) return errorResponse(400, "invalid result");
    // The same canonical text is hashed and stored as the result. jsonb does not keep the text it
    // was given, so hashing what the column prints need not reproduce result_hash.
    std::string canonical;
    // The submitted size is only an estimate; the string grows if the canonical form is longer.
    canonical.reserve(result.size());
    append_canonical(canonical, resultDoc.root());
    std::string resultHash = sha256_hex(canonical);

    // This is written before the lease is checked again; if the task update then matches no row,
    // the rollback undoes it.
    if (!tx.exec(kAttemptSucceeded, {taskID, leaseToken, resultHash}).ok()) {
      return errorResponse(500, "attempt completion failed");
    }
    db::Result done = tx.exec(kTaskSucceeded, {taskID, canonical, resultHash});
    if (!done.ok()) return errorResponse(500, "task completion failed");
    // The row is locked and was found above, so no affected row means the lease end has passed.
    // That is the worker's 409, while a failed statement is a 500.
    if (done.affected() != 1) return errorResponse(409, kExpired);
    // The worker row is locked here while the task row is still held. Code that held a worker row
    // while waiting for a task row could deadlock with this.
    if (!tx.exec(kCreditWorker, {workerID}).ok()) {
      return errorResponse(500, "worker statistics update failed");
    }
    if (!tx.exec(kInsertSucceededEvent, {taskID, workerID, resultHash}).ok()) {
      return errorResponse(500, "event update failed");
    }
    if (!tx.commit().ok()) return errorResponse(500, "commit failed");
    return jsonResponse(200, JSONMap().str("result_hash", resultHash).str("status", "verified"));
  }

  // attempts already counts this attempt.
  const char* newStatus = *attempts < *maxAttempts ? "queued" : "failed";
  if (!tx.exec(kAttemptFailed, {taskID, leaseToken}).ok()) {
    return errorResponse(500, "attempt update failed");
  }
  // With max_attempts 3, a refusal on attempt 1 or 2 puts the task back to "queued", and one on
  // attempt 3 makes it "failed".
  db::Result done = tx.exec(kTaskRejected, {taskID, newStatus});
  if (!done.ok()) return errorResponse(500, "task update failed");
  if (done.affected() != 1) return errorResponse(409, kExpired);
  if (!tx.exec(kInsertVerificationFailedEvent, {taskID}).ok()) {
    return errorResponse(500, "event update failed");
  }
  if (!tx.commit().ok()) return errorResponse(500, "commit failed");

  // This has to follow the commit: until then other connections still see the task as running, and
  // a claim would pass it by. A failed task cannot be claimed, so it is not announced.
  if (std::string_view(newStatus) == "queued") notifyTask(taskID);
  // The 422 is a recorded verdict, not a failed request: the attempt is closed and the lease is
  // gone. The status tells the worker whether the task will be tried again.
  return jsonResponse(422, JSONMap().str("reason", "invalid_result").str("status", newStatus));
}

}  // namespace vorn::coordinator
