// What a transition of the task lifecycle (lifecycle.h) reports: one Outcome
// per way it can end, and per transition a record with what its reply needs.
// The HTTP reply to each Outcome is chosen in one table (api/task_replies.h).
#ifndef VORN_COORDINATOR_TASKS_OUTCOME_H_
#define VORN_COORDINATOR_TASKS_OUTCOME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "tasks/status.h"
#include "vorn/json.h"
#include "vorn/worker_api.h"

namespace vorn::coordinator::tasks {

enum class Outcome {
  // Requests refused before any transition runs.
  kInvalidRequest,        // createTask's body could not be read
  kInvalidTask,           // validateTask refused it
  kInvalidTargetOrKey,    // target id or idempotency key malformed
  kInvalidPayload,        // no storable canonical form
  kInvalidWait,           // claim's "wait" parameter
  kTooManyClaims,         // the token has as many claims running as it may
  kInvalidLeaseRequest,   // renewal or release
  kInvalidResultRequest,  // result submission
  kInvalidTaskID,         // cancel's path id
  kInvalidWorkerID,       // revoke's path id

  // Successes.
  kCreated,           // a new task was stored
  kSameTask,          // the idempotency key named this same task
  kClaimed,           // a task was leased to the worker
  kNoTask,            // nothing this worker may and can run
  kRenewed,           // the lease was extended
  kReleased,          // the lease was handed back
  kAccepted,          // the result was verified and stored
  kRejected,          // the result failed verification
  kCancelled,         // the task was cancelled now
  kAlreadyCancelled,  // the task was cancelled before; nothing written
  kWorkerRevoked,     // the worker is revoked (now or before) and holds no live lease
  kRetried,           // a failed or cancelled task was queued again

  // Refusals by the task's state.
  kUnknownWorker,              // the token names no worker
  kWorkerNotActive,            // no heartbeat within the liveness window
  kTargetNotRegistered,        // the target id names no worker
  kKeyUsedForOtherTask,        // the idempotency key names a different task
  kLeaseInvalid,               // renewal or release without a live lease
  kLeaseGone,                  // result without a live lease
  kExpiredDuringVerification,  // the lease ran out while the result was checked
  kInvalidResult,              // an accepted result jsonb cannot hold
  kTaskNotFound,               // no task with this id
  kAlreadyFinished,            // cancel of a succeeded or failed task
  kWorkerNotFound,             // no worker with this id
  kTaskNotFinished,            // retry of a queued or running task
  kAlreadySucceeded,           // retry of a succeeded task

  // Failures of the database; nothing was written.
  kWorkerAuthFailed,
  kDatabaseError,
  kTaskCreationFailed,
  kTaskLookupFailed,
  kEventCreationFailed,
  kTaskCommitFailed,
  kSelectionFailed,
  kAssignmentFailed,
  kAttemptRecordingFailed,
  kEventRecordingFailed,
  kClaimCommitFailed,
  kRenewalFailed,
  kReleaseFailed,
  kAttemptCompletionFailed,
  kTaskCompletionFailed,
  kWorkerStatisticsFailed,
  kAttemptUpdateFailed,
  kTaskUpdateFailed,
  kEventUpdateFailed,
  kCommitFailed,
  kCancellationFailed,
  kCancelCommitFailed,
  kRevocationFailed,
  kRetryFailed,
  kRetryCommitFailed,
};

// A task to store; every field already checked and defaulted by the caller.
struct NewTask {
  std::string kind{};
  std::string device{};
  std::string canonicalPayload{};
  std::string payloadHash{};
  int64_t priority = 0;
  int64_t maxAttempts = 0;
  std::optional<std::string> target{};
  std::optional<std::string> idempotencyKey{};
};

struct Created {
  Outcome outcome{};
  std::string taskID{};
  TaskStatus status = TaskStatus::kQueued;  // kSameTask: the earlier task's status now
};

// createMany: kCreated when the transaction went through, with one entry per
// task in order (kCreated, kSameTask, kKeyUsedForOtherTask,
// kTargetNotRegistered); otherwise the database failure, and nothing was
// stored.
struct BatchCreated {
  Outcome outcome{};
  std::vector<Created> items{};
};

struct Claimed {
  Outcome outcome{};
  std::optional<std::string> workerID{};    // set once the token lookup found the worker
  std::vector<std::string> capabilities{};  // kNoTask, when asked for
  ClaimedTask task{};                       // kClaimed: the claim reply's record
};

struct Renewed {
  Outcome outcome{};
  int64_t leaseEndMicros = 0;  // kRenewed
};

// A result as the worker posted it.
struct Submission {
  std::string taskID{};
  std::string tokenHash{};
  std::string leaseToken{};
  json::Value result{};    // parsed; its Document outlives the call
  size_t resultBytes = 0;  // its text's length, a hint for the canonical form
};

struct Finished {
  Outcome outcome{};
  std::optional<std::string> workerID{};     // set once the token lookup found the worker
  std::string resultHash{};                  // kAccepted
  TaskStatus status = TaskStatus::kRunning;  // kRejected: "queued" or "failed"
};

struct Cancelled {
  Outcome outcome{};
  db::Result task{};  // kCancelled, kAlreadyCancelled: the kGetTask row (task_row.h)
};

struct Retried {
  Outcome outcome{};
  db::Result task{};  // kRetried: the kGetTask row (task_row.h)
};

}  // namespace vorn::coordinator::tasks

#endif  // VORN_COORDINATOR_TASKS_OUTCOME_H_
