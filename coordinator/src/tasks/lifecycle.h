// The task lifecycle: every change of a task's status goes through one of
// these transitions, and nothing else writes a task's status, lease or
// history. Each transition owns its statements (in its own .cpp file under
// tasks/, in the order a task meets them: create, claim, renew, finish,
// release, expire, cancel, prune, revoke, retry), runs them in as few database round trips as the
// change allows, announces a task it leaves "queued" only after the commit,
// and reports a typed outcome (outcome.h); the HTTP reply to it is chosen
// elsewhere (api/task_replies.h). A transition that a request starts takes
// the time the request began to wait (db::WaitingSince) for its first call
// to the pool.
//
//   create   (new)       -> queued
//   claim    queued      -> running     attempt "running", event "claimed"
//   renew    running     -> running     a later lease end
//   finish   running     -> succeeded   accepted result; attempt "succeeded"
//            running     -> queued|failed  rejected; attempt "failed"
//   release  running     -> queued (|failed past the release bound)
//   expire   running     -> queued|failed  lease ran out; attempt "expired"
//   cancel   queued|running -> cancelled
//   prune    succeeded|failed|cancelled -> (deleted, with attempts and events)
//   revoke   running     -> queued      release of every lease a revoked worker holds
//   retry    failed|cancelled -> queued  a fresh attempt budget
#ifndef VORN_COORDINATOR_TASKS_LIFECYCLE_H_
#define VORN_COORDINATOR_TASKS_LIFECYCLE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/claim_waiters.h"
#include "app/run_context.h"
#include "db/pool.h"
#include "tasks/outcome.h"

namespace vorn::redis {
class Client;
}  // namespace vorn::redis

namespace vorn::coordinator {
class Metrics;
}  // namespace vorn::coordinator

namespace vorn::coordinator::tasks {

// Safe for concurrent use by any number of threads: every member is constant
// after construction and refers to parts that are thread-safe themselves
// (the pool, the Redis client, the waiting claims, the metrics). Those parts
// must outlive the Lifecycle.
class Lifecycle {
 public:
  // `pool` may be null for a server that never touches the database (tests
  // of the frame); `redis` is null when the coordinator runs without Redis.
  Lifecycle(db::Pool* pool, redis::Client* redis, ClaimWaiters* waiters, const Metrics* metrics,
            int leaseSeconds)
      : pool_(pool),
        redis_(redis),
        waiters_(waiters),
        metrics_(metrics),
        leaseSeconds_(leaseSeconds) {}
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Stores `task` as "queued" with its "created" event, or finds the task an
  // earlier request with the same idempotency key stored: kCreated,
  // kSameTask (with that task's id and status), kKeyUsedForOtherTask,
  // kTargetNotRegistered, or a database failure.
  Created create(NewTask task, db::WaitingSince waitingSince = std::nullopt) const;

  // create() for many tasks in one transaction (two round trips when some
  // name a target worker, else one): each new task is stored with its event,
  // the others are answered as create() would answer them on their own, in
  // order; a key repeated in `tasks` is one task. The new tasks are announced
  // after the commit: every id on Redis in one round trip, one NOTIFY per
  // (kind, device, target), and as many local wakes per route as it has new
  // tasks (fewer when fewer claims wait).
  BatchCreated createMany(std::vector<NewTask> tasks,
                          db::WaitingSince waitingSince = std::nullopt) const;

  // Leases the best queued task the worker with `tokenHash` may and can run:
  // kClaimed, kNoTask (with the worker's capabilities when asked for, which
  // a waiting claim needs), kUnknownWorker, kWorkerNotActive, or a database
  // failure. Two round trips; one when nothing is claimed.
  Claimed claim(const std::string& tokenHash, bool withCapabilities,
                db::WaitingSince waitingSince = std::nullopt) const;

  // Extends the worker's live lease from now: kRenewed, kLeaseInvalid, or
  // kRenewalFailed (the statement failed: the lease may still be live).
  Renewed renew(const std::string& taskID, const std::string& workerID,
                const std::string& leaseToken) const;

  // Verifies a result under its lease and finishes the attempt: kAccepted
  // (the task "succeeded"), kRejected (the task "queued" again while
  // attempts are left, else "failed"), kUnknownWorker, kLeaseGone,
  // kExpiredDuringVerification, kInvalidResult, or a database failure.
  Finished finish(const Submission& s, db::WaitingSince waitingSince = std::nullopt) const;

  // Hands a live lease back: the task is queued again at once without using
  // up an attempt, up to as many releases as it has attempts (past that a
  // release counts as an expired attempt). kReleased, kLeaseInvalid, or
  // kReleaseFailed (the lease is then as it was).
  Outcome release(const std::string& taskID, const std::string& workerID,
                  const std::string& leaseToken) const;
  // release() for a claim whose reply could not be delivered; a failure is
  // only logged.
  void releaseUndelivered(const std::string& taskID, const std::string& workerID,
                          const std::string& leaseToken) const;

  // One reaper sweep in one transaction: every "running" task whose lease
  // ended at or before the transaction's start (and that no other
  // transaction holds locked) has its attempt closed as "expired" and goes
  // back to "queued", or to "failed" once its attempts are used up, with a
  // "lease_expired" event; every worker whose last heartbeat is older than
  // the liveness window is marked "offline". Ok once committed; on any
  // failure, or when `ctx` is cancelled before the commit, the error, and
  // nothing of the sweep is kept.
  db::Status expire(const RunContext& ctx) const;

  // Takes a "queued" or "running" task out of play: kCancelled,
  // kAlreadyCancelled (nothing written), kTaskNotFound, kAlreadyFinished,
  // or a database failure. The task's row comes back for the reply.
  Cancelled cancel(std::string_view taskID, db::WaitingSince waitingSince = std::nullopt) const;

  // Where a run of prune() batches for one status has got to: the finishing
  // time of the last task it deleted. Starts below every task.
  struct PruneCursor {
    std::string finishedFrom = "-infinity";  // a timestamptz as the database writes it
  };
  // One batch of the pruner in one short transaction: deletes up to `limit`
  // tasks of the final `status` that finished (`updated_at`, which no
  // transition changes once a status is final) at least `keep` before the
  // transaction's start and no earlier than `from`, oldest first, with their
  // attempts and events, and moves `from` on. Rows another transaction holds
  // are skipped, and claims and results never touch final rows, so nothing
  // waits for a batch; a batch deletes nothing while another coordinator's
  // batch runs (one transaction-level advisory lock). Returns the number of
  // tasks deleted (counted in the metrics after the commit), or the error,
  // and then nothing was deleted.
  // Runs on `conn`, the pruner's own connection, so that it neither takes a
  // pooled connection from the handlers nor waits for one.
  db::Status prune(db::Connection& conn, TaskStatus status, std::chrono::seconds keep, int limit,
                   PruneCursor* from, int64_t* deleted) const;

  // Shuts a worker out: its token stops passing at once, and every live
  // lease it holds is handed back as release() does. kWorkerRevoked (also
  // when it was revoked before), kWorkerNotFound, or kRevocationFailed (the
  // worker may be revoked with leases left: revoking again finishes it).
  Outcome revoke(std::string_view workerID, db::WaitingSince waitingSince = std::nullopt) const;

  // Queues a "failed" or "cancelled" task again with its attempts at 0 and
  // announces it: kRetried, kTaskNotFound, kTaskNotFinished, kAlreadySucceeded,
  // or a database failure. The task's row comes back for the reply.
  Retried retry(std::string_view taskID, db::WaitingSince waitingSince = std::nullopt) const;

  // Publishes `taskID` on the Redis channel "vorn:tasks"; without Redis does
  // nothing. A failure is only logged ("task notification failed: %v").
  void notifyTask(const std::string& taskID) const;
  // The same for many tasks: one message each, all in one round trip; a
  // failure is logged once.
  void notifyTasks(const std::vector<std::string>& taskIDs) const;

 private:
  struct Picked;
  Picked pick(db::PooledConnection& conn, const std::string& tokenHash,
              bool withCapabilities) const;
  Claimed assign(db::PooledConnection& conn, Picked picked) const;
  struct Locked;
  Finished finishAccepted(db::PooledConnection& conn, const Submission& s,
                          const Locked& task) const;
  Finished finishRejected(db::PooledConnection& conn, const Submission& s,
                          const Locked& task) const;

  // A commit has just left `task` "queued": on Redis, and to a waiting claim
  // of this coordinator that could take it. Other coordinators hear of it
  // through the NOTIFY (announce.h) sent in that transaction.
  void announceQueued(const std::string& taskID, const QueuedTask& task) const;

  db::Pool* const pool_;
  redis::Client* const redis_;
  ClaimWaiters* const waiters_;
  const Metrics* const metrics_;
  const int leaseSeconds_;
};

}  // namespace vorn::coordinator::tasks

#endif  // VORN_COORDINATOR_TASKS_LIFECYCLE_H_
