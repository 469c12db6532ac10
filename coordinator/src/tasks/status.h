// The words of a task's life: its statuses and the kinds of event its history
// records, each with its one text form as the database and the API write it.
// Stateless and thread-safe.
#ifndef VORN_COORDINATOR_TASKS_STATUS_H_
#define VORN_COORDINATOR_TASKS_STATUS_H_

#include <optional>
#include <string_view>

namespace vorn::coordinator::tasks {

// The values of the task_status type. kSucceeded, kFailed and kCancelled are
// final: no transition leaves them.
enum class TaskStatus { kQueued, kRunning, kSucceeded, kFailed, kCancelled };

// task_events.event_type.
enum class EventKind {
  kCreated,             // stored by POST /v1/tasks
  kClaimed,             // a worker took it
  kSucceeded,           // its result was accepted
  kVerificationFailed,  // its result was refused
  kLeaseExpired,        // the reaper took its lease back
  kReleased,            // its lease was handed back
  kCancelled,           // an operator took it out of play
  kRetried,             // an operator queued a failed or cancelled task again
};

// "queued", "running", "succeeded", "failed", "cancelled".
std::string_view text(TaskStatus s);
// "created", "claimed", "succeeded", "verification_failed", "lease_expired",
// "released", "cancelled", "retried".
std::string_view text(EventKind e);

// The status whose text is `s`; nullopt for any other text.
std::optional<TaskStatus> parseStatus(std::string_view s);

// True for the statuses no transition leaves.
bool isFinal(TaskStatus s);

}  // namespace vorn::coordinator::tasks

#endif  // VORN_COORDINATOR_TASKS_STATUS_H_
