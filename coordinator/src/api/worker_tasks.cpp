// Claims, lease renewals and result submissions: the worker's side of a
// task's road from "queued" through "running" to "succeeded" or back.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/announcements.h"
#include "api/auth.h"
#include "api/server.h"
#include "api/uuid.h"
#include "api/workers.h"
#include "db/sql_text.h"
#include "db/storable.h"
#include "http/json_io.h"
#include "vorn/canonical_json.h"
#include "vorn/json_writer.h"
#include "vorn/rfc3339.h"
#include "vorn/sha256.h"
#include "vorn/worker_api.h"
#include "vorn/workload.h"

namespace vorn::coordinator {

namespace {

// ---- claim ----

// The claim's statements take the worker by its token hash, so that they go
// out with the token lookup in one round trip.
constexpr auto kWorkerActiveSql = db::joinSql(
    "SELECT EXISTS (SELECT 1 FROM workers WHERE token_hash = $1 "
    "AND last_heartbeat_at > NOW() - ",
    kLivenessWindowSql, ")");
constexpr db::Statement kWorkerActive{"worker_active_by_token", kWorkerActiveSql.data()};

// Highest priority first, then oldest; rows other claims hold are skipped,
// so concurrent claims never wait for each other or take the same task. The
// payload is read only for the chosen row: selecting it beside the sort would
// make the database detoast every queued payload before picking one. A worker
// that is unknown or not active picks (and locks) nothing.
constexpr auto kSelectClaimableSql = db::joinSql(
    "WITH w AS (SELECT id FROM workers WHERE token_hash = $1 "
    "AND last_heartbeat_at > NOW() - ",
    kLivenessWindowSql,
    "), "
    "picked AS ("
    "SELECT q.id FROM tasks q, w "
    "WHERE q.status = 'queued' "
    "AND q.attempts < q.max_attempts "
    "AND (q.target_worker_id IS NULL OR q.target_worker_id = w.id) "
    "AND EXISTS (SELECT 1 FROM worker_capabilities c "
    "WHERE c.worker_id = w.id AND c.capability = q.task_type) "
    "AND (q.required_device = 'either' OR EXISTS (SELECT 1 FROM worker_capabilities c "
    "WHERE c.worker_id = w.id AND c.capability = q.required_device)) "
    "ORDER BY q.priority DESC, q.created_at ASC "
    "LIMIT 1 "
    "FOR UPDATE OF q SKIP LOCKED) "
    "SELECT t.id::text, t.task_type, t.required_device, t.payload::text, t.payload_hash "
    "FROM tasks t JOIN picked p ON t.id = p.id");
constexpr db::Statement kSelectClaimable{"select_claimable_task_by_token",
                                         kSelectClaimableSql.data()};

// What a long-poll claim that found nothing waits for: tasks of these kinds
// and devices.
constexpr db::Statement kCapabilitiesByToken{
    "capabilities_by_token",
    "SELECT c.capability FROM worker_capabilities c JOIN workers w ON w.id = c.worker_id "
    "WHERE w.token_hash = $1"};

// Sent after BEGIN, ahead of the selection. Without statistics on `tasks` (a
// new table, before autovacuum has analysed it) the planner expects a handful
// of queued rows and picks reading and sorting all of them over walking the
// claim index: milliseconds per claim with thousands queued. The index walk
// is right at any size, so the sort is ruled out for the claim's transaction.
constexpr db::Statement kClaimPlan{"", "SET LOCAL enable_sort = off"};

// The lease token comes from the coordinator and the attempt number from the
// row itself, so the writes after the selection need no reply of each other
// and go out together with the COMMIT. Lease times travel as epoch
// microseconds so that no text format of the server's time zone setting is
// involved.
constexpr db::Statement kAssignTask{
    "assign_task_with_token",
    "UPDATE tasks SET status = 'running', assigned_worker_id = $3::uuid, "
    "lease_token = $4::uuid, "
    "lease_expires_at = NOW() + ($2::integer * INTERVAL '1 second'), "
    "attempts = attempts + 1, updated_at = NOW() "
    "WHERE id = $1::uuid "
    "RETURNING (EXTRACT(EPOCH FROM lease_expires_at) * 1000000)::bigint, attempts"};

constexpr db::Statement kInsertAttempt{
    "insert_attempt_numbered",
    "INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
    "VALUES ($1::uuid, $2::uuid, (SELECT attempts FROM tasks WHERE id = $1::uuid), $3::uuid, "
    "'running')"};

constexpr db::Statement kInsertClaimedEvent{
    "insert_claimed_event_numbered",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'claimed', jsonb_build_object('worker_id', $2::text, "
    "'attempt', (SELECT attempts FROM tasks WHERE id = $1::uuid)))"};

// ---- lease renewal ----

constexpr db::Statement kRenewLease{
    "renew_lease",
    "UPDATE tasks SET lease_expires_at = NOW() + ($1::integer * INTERVAL '1 second'), "
    "updated_at = NOW() "
    "WHERE id = $2::uuid AND assigned_worker_id = $3::uuid AND lease_token = $4::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "RETURNING (EXTRACT(EPOCH FROM lease_expires_at) * 1000000)::bigint"};

// ---- result ----

// Takes the worker by its token hash, to go out with the token lookup.
constexpr db::Statement kLockLeasedTask{
    "lock_leased_task_by_token",
    "SELECT task_type, payload::text, attempts, max_attempts, required_device, "
    "COALESCE(target_worker_id::text, '') "
    "FROM tasks "
    "WHERE id = $1::uuid "
    "AND assigned_worker_id = (SELECT id FROM workers WHERE token_hash = $2) "
    "AND lease_token = $3::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "FOR UPDATE"};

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

// Sent after the task update, in the same flush as the COMMIT: fails the
// transaction (division by zero) when that update found the lease run out,
// so that the COMMIT rolls back instead. The row lock keeps anyone else from
// clearing the lease meanwhile.
constexpr db::Statement kTaskFinished{
    "task_finished_guard",
    "SELECT 1 / count(*)::integer FROM tasks WHERE id = $1::uuid AND lease_token IS NULL"};

constexpr db::Statement kCreditWorker{
    "credit_worker",
    "UPDATE workers SET tasks_completed = tasks_completed + 1, updated_at = NOW() "
    "WHERE id = $1::uuid"};

constexpr db::Statement kInsertSucceededEvent{
    "insert_succeeded_event",
    "INSERT INTO task_events (task_id, event_type, event_data) "
    "VALUES ($1::uuid, 'succeeded', "
    "jsonb_build_object('worker_id', $2::text, 'result_hash', $3::text))"};

constexpr db::Statement kAttemptFailed{
    "attempt_failed",
    "UPDATE task_attempts SET status = 'failed', finished_at = NOW(), "
    "error_code = 'invalid_result' "
    "WHERE task_id = $1::uuid AND lease_token = $2::uuid"};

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

struct Server::ClaimOutcome {
  http::Response reply;
  std::optional<std::string> workerID;    // set once the token lookup found the worker
  std::vector<std::string> capabilities;  // when asked for and nothing was claimed
};

struct Server::WaitingClaim {
  std::string tokenHash;
  http::HeldReply::Clock::time_point deadline;
  ClaimWaiters::Claimant who;
};

namespace {

http::Response noTask() {
  http::Response none;
  none.status = 204;
  return none;
}

// A waiting claim that finds itself passed over this many times in a row
// (tasks queued while it looked, none for it) waits anyway: a wake it missed
// then costs at most its wait.
constexpr int kClaimRounds = 3;

}  // namespace

http::Response Server::claimTask(http::Request& r) const {
  std::optional<int> wait = claimWait(r.query);
  if (!wait) {
    return unlessUnknownWorker(r,
                               http::errorResponse(400, "wait must be whole seconds from 0 to 30"));
  }
  const std::string tokenHash = workerTokenHash(r);
  const uint64_t seen = waiters->epoch();
  ClaimOutcome first = claimOnce(tokenHash, *wait > 0, r.queuedAt);
  if (first.workerID) r.setClientId(*first.workerID);
  if (*wait == 0 || first.reply.status != 204) return std::move(first.reply);

  auto w = std::make_shared<WaitingClaim>(
      WaitingClaim{tokenHash, http::HeldReply::Clock::now() + std::chrono::seconds(*wait),
                   ClaimWaiters::Claimant{*first.workerID, std::move(first.capabilities)}});
  return holdClaim(w, seen);
}

// Runs on the handler pool when a task for this claim was queued.
http::Response Server::claimAgain(const std::shared_ptr<const WaitingClaim>& w) const {
  const uint64_t seen = waiters->epoch();
  ClaimOutcome again = claimOnce(w->tokenHash, false);
  if (again.reply.status != 204) return std::move(again.reply);
  return holdClaim(w, seen);
}

// After a claim that found nothing: hold the request until a task for it is
// queued or its deadline passes (then 204), claiming again at once when a
// task was queued while that claim looked.
http::Response Server::holdClaim(const std::shared_ptr<const WaitingClaim>& w,
                                 uint64_t seen) const {
  for (int round = 1;; ++round) {
    if (http::HeldReply::Clock::now() >= w->deadline) return noTask();
    auto held = std::make_shared<http::HeldReply>(w->deadline, noTask());
    switch (waiters->hold(held, w->who, seen, round >= kClaimRounds,
                          [this, w] { return claimAgain(w); })) {
      case ClaimWaiters::Hold::kHeld:
        return http::Response::later(std::move(held));
      case ClaimWaiters::Hold::kFull:
        // As if it had not asked to wait: the claim found nothing.
        return noTask();
      case ClaimWaiters::Hold::kMissed:
        break;
    }
    seen = waiters->epoch();
    ClaimOutcome again = claimOnce(w->tokenHash, false);
    if (again.reply.status != 204) return std::move(again.reply);
  }
}

Server::ClaimOutcome Server::claimOnce(const std::string& tokenHash, bool withCapabilities,
                                       db::WaitingSince waitingSince) const {
  ClaimOutcome out;
  auto fail = [&out](int status, const char* message) -> ClaimOutcome {
    out.reply = http::errorResponse(status, message);
    return std::move(out);
  };
  // Before the database: a flood of claims with one token must not queue
  // for the pool ahead of everyone else.
  ClaimGate::Pass pass = claimGate->enter(tokenHash);
  if (!pass) return fail(429, "too many claims");
  db::PooledConnection conn = db->acquire(waitingSince);
  if (!conn.ok()) {
    out.reply = workerAuthFailed();
    return out;
  }

  // One round trip: the token lookup, the activity check, BEGIN and the
  // selection. Each answers in this order, as if they ran one by one.
  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t plan = first.add(kClaimPlan);
  const size_t who = first.add(kWorkerByTokenHash, tokenHash);
  const size_t active = first.add(kWorkerActive, tokenHash);
  const size_t select = first.add(kSelectClaimable, tokenHash);
  std::optional<size_t> caps;
  if (withCapabilities) caps = first.add(kCapabilitiesByToken, tokenHash);
  std::vector<db::Result> res = conn->run(first);
  out.workerID = workerIdOf(res[who]);
  if (!out.workerID) {
    out.reply = refuseWorker(res[who]);
    return out;
  }
  if (!res[active].ok() || res[active].rows() != 1 || res[active].get(0, 0) != "t") {
    return fail(409, "worker is not active");
  }
  if (!res[begin].ok() || !res[plan].ok()) return fail(500, "database error");
  const db::Result& sel = res[select];
  if (!sel.ok()) return fail(500, "task selection failed");
  if (sel.rows() == 0) {
    if (caps) {
      // A waiting claim needs them; without them it could never be woken.
      if (!res[*caps].ok()) return fail(500, "task selection failed");
      for (int i = 0; i < res[*caps].rows(); ++i) {
        out.capabilities.emplace_back(res[*caps].get(i, 0));
      }
    }
    out.reply = noTask();
    return out;
  }
  const std::string& workerID = *out.workerID;
  std::string taskID(sel.get(0, 0));
  std::optional<std::string> leaseToken = randomUUID();
  if (!leaseToken) return fail(500, "task assignment failed");

  // The second: the writes and the COMMIT.
  db::Pipeline second;
  const size_t assign = second.add(kAssignTask, taskID, cfg.LeaseSeconds, workerID, *leaseToken);
  const size_t attempt = second.add(kInsertAttempt, taskID, workerID, *leaseToken);
  const size_t event = second.add(kInsertClaimedEvent, taskID, workerID);
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  const db::Result& upd = w[assign];
  if (!upd.ok() || upd.rows() != 1) return fail(500, "task assignment failed");
  std::optional<int64_t> leaseEnd = upd.get_int(0, 0);
  std::optional<int64_t> attemptNo = upd.get_int(0, 1);
  if (!leaseEnd || !attemptNo) return fail(500, "task assignment failed");
  if (!w[attempt].ok()) return fail(500, "attempt recording failed");
  if (!w[event].ok()) return fail(500, "event recording failed");
  if (!db::committed(w[commit])) return fail(500, "claim commit failed");
  conn = db::PooledConnection();
  metrics.count(TaskEvent::kClaimed, sel.get(0, 1));

  // The payload is the database's rendering; http::writeJSON compacts it.
  // Both numbers are positive: a lease of 10 s or more, at most 10 attempts.
  ClaimedTask claimed{taskID,
                      std::string(sel.get(0, 1)),
                      std::string(sel.get(0, 3)),
                      std::string(sel.get(0, 4)),
                      *leaseToken,
                      rfc3339_micros(*leaseEnd),
                      std::string(sel.get(0, 2)),
                      static_cast<uint64_t>(cfg.LeaseSeconds),
                      static_cast<uint32_t>(*attemptNo)};
  std::string doc;
  json::Writer wr(&doc);
  json::write_record(wr, claimed_task_fields(&claimed));
  out.reply = http::jsonResponse(200, http::RawJSON{doc});
  // A worker that left while the claim ran (a stop cuts its held claim) would
  // leave the task leased to nobody for a whole lease, at the cost of an
  // attempt.
  out.reply.undelivered = [this, taskID, workerID, token = *leaseToken] {
    handBackUndelivered(taskID, workerID, token);
  };
  return out;
}

http::Response Server::renewLease(const http::Request& r) const {
  std::string taskID(r.pathValue("id"));
  LeaseRequest req;
  if (!http::decodeJSON(r, lease_request_fields(&req)) || !validUUID(taskID) ||
      !validUUID(req.lease_token)) {
    return http::errorResponse(400, "invalid lease request");
  }
  const std::string& leaseToken = req.lease_token;

  db::Result res = db->exec(kRenewLease, {cfg.LeaseSeconds, taskID, r.clientId(), leaseToken});
  // A statement that failed (lock or statement time-out, lost connection)
  // says nothing about the lease, which may well still be live: the worker
  // must not take that for a refusal and throw its work away.
  if (!res.ok()) return http::errorResponse(500, "lease renewal failed");
  if (res.rows() != 1) return http::errorResponse(409, "lease expired or invalid");
  std::optional<int64_t> leaseEnd = res.get_int(0, 0);
  if (!leaseEnd) return http::errorResponse(500, "lease renewal failed");

  return http::jsonResponse(
      200,
      http::JSONMap().str("lease_expires_at", rfc3339_micros(*leaseEnd)).str("status", "renewed"));
}

http::Response Server::submitResult(http::Request& r) const {
  std::string taskID(r.pathValue("id"));
  ResultRequest req;
  json::Document resultDoc;  // parsed once, for both verification and the hash
  if (!http::decodeJSON(r, result_request_fields(&req)) || !validUUID(taskID) ||
      !validUUID(req.lease_token) || !resultDoc.Parse(req.result).ok()) {
    return unlessUnknownWorker(r, http::errorResponse(400, "invalid result request"));
  }
  const std::string& leaseToken = req.lease_token;
  const std::string& result = req.result;

  const std::string tokenHash = workerTokenHash(r);
  db::PooledConnection conn = db->acquire(r.queuedAt);
  if (!conn.ok()) return workerAuthFailed();

  // One round trip: the token lookup, BEGIN and the locked task row (which
  // waits for a lock another session holds).
  db::Pipeline first;
  const size_t begin = first.add(db::kBegin);
  const size_t who = first.add(kWorkerByTokenHash, tokenHash);
  const size_t lock = first.add(kLockLeasedTask, taskID, tokenHash, leaseToken);
  std::vector<db::Result> res = conn->run(first);
  std::optional<std::string> workerID = workerIdOf(res[who]);
  if (!workerID) return refuseWorker(res[who]);
  r.setClientId(*workerID);
  if (!res[begin].ok()) return http::errorResponse(500, "database error");
  const db::Result& task = res[lock];
  if (!task.ok()) return http::errorResponse(500, "task lookup failed");
  if (task.rows() == 0) return http::errorResponse(409, "task lease is no longer valid");
  std::string kind(task.get(0, 0));
  std::optional<int64_t> attempts = task.get_int(0, 2);
  std::optional<int64_t> maxAttempts = task.get_int(0, 3);
  if (!attempts || !maxAttempts) return http::errorResponse(500, "task lookup failed");

  const auto verifyStart = std::chrono::steady_clock::now();
  bool accepted = verifyResult(kind, task.get(0, 1), resultDoc.root());
  metrics.observeVerification(kind, std::chrono::steady_clock::now() - verifyStart);
  // The task updates below refuse a lease that ran out during verification;
  // the guard after them then fails the transaction, so nothing is written.
  constexpr const char* kExpired = "task lease expired during verification";

  // The second round trip: every write, the guard and the COMMIT.
  db::Pipeline second;
  if (accepted) {
    // Verification reads 0e-1000000 as zero, but jsonb cannot hold it.
    if (!db::jsonb_storable(resultDoc.root())) return http::errorResponse(400, "invalid result");
    std::string canonical;
    canonical.reserve(result.size());
    append_canonical(canonical, resultDoc.root());
    std::string resultHash = sha256_hex(canonical);

    const size_t attempt = second.add(kAttemptSucceeded, taskID, leaseToken, resultHash);
    const size_t done = second.add(kTaskSucceeded, taskID, std::move(canonical), resultHash);
    const size_t guard = second.add(kTaskFinished, taskID);
    const size_t credit = second.add(kCreditWorker, *workerID);
    const size_t event = second.add(kInsertSucceededEvent, taskID, *workerID, resultHash);
    const size_t commit = second.add(db::kCommit);
    std::vector<db::Result> w = conn->run(second);
    if (!w[attempt].ok()) return http::errorResponse(500, "attempt completion failed");
    if (!w[done].ok()) return http::errorResponse(500, "task completion failed");
    if (w[done].affected() != 1) return http::errorResponse(409, kExpired);
    if (!w[guard].ok()) return http::errorResponse(500, "task completion failed");
    if (!w[credit].ok()) return http::errorResponse(500, "worker statistics update failed");
    if (!w[event].ok()) return http::errorResponse(500, "event update failed");
    if (!db::committed(w[commit])) return http::errorResponse(500, "commit failed");
    metrics.count(TaskEvent::kSucceeded, kind);
    return http::jsonResponse(
        200, http::JSONMap().str("result_hash", resultHash).str("status", "verified"));
  }

  // attempts already counts this attempt.
  const bool requeued = *attempts < *maxAttempts;
  const char* newStatus = requeued ? "queued" : "failed";
  const QueuedTask queued{kind, std::string(task.get(0, 4)), std::string(task.get(0, 5))};
  const size_t attempt = second.add(kAttemptFailed, taskID, leaseToken);
  const size_t done = second.add(kTaskRejected, taskID, newStatus);
  const size_t guard = second.add(kTaskFinished, taskID);
  const size_t event = second.add(kInsertVerificationFailedEvent, taskID);
  if (requeued) second.add(kNotifyQueued, waiters->notice(queued));
  const size_t commit = second.add(db::kCommit);
  std::vector<db::Result> w = conn->run(second);
  if (!w[attempt].ok()) return http::errorResponse(500, "attempt update failed");
  if (!w[done].ok()) return http::errorResponse(500, "task update failed");
  if (w[done].affected() != 1) return http::errorResponse(409, kExpired);
  if (!w[guard].ok()) return http::errorResponse(500, "task update failed");
  if (!w[event].ok()) return http::errorResponse(500, "event update failed");
  if (!db::committed(w[commit])) return http::errorResponse(500, "commit failed");
  conn = db::PooledConnection();
  metrics.count(TaskEvent::kRejected, kind);
  metrics.count(requeued ? TaskEvent::kRequeued : TaskEvent::kFailed, kind);

  if (requeued) notifyQueued(taskID, queued);
  return http::jsonResponse(
      422, http::JSONMap().str("reason", "invalid_result").str("status", newStatus));
}

}  // namespace vorn::coordinator
