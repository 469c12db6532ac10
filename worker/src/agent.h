// The agent's main sequence and its endless loop: heartbeat, claim, execute
// on a thread of its own while the lease is renewed, submit.
//
// The loop owns the HTTP client, the identity and the task; only the
// execution thread runs beside it, with its own copies of the task and the
// runner path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "error.h"
#include "http_client.h"
#include "identity.h"
#include "lease_keeper.h"
#include "task.h"

namespace vorn::worker {

// POST /v1/workers/heartbeat; success for a status below 400.
Status heartbeat(HttpClient& client, const std::string& base_url, const Identity& identity);

// GET /v1/worker/tasks/claim: nullopt for 204, the decoded task for another
// status below 400, else an error.
Result<std::optional<Task>> claim_task(HttpClient& client, const std::string& base_url,
                                       const Identity& identity);

// How long a long-poll claim asks the coordinator to hold it when no task is
// queued: well inside the two-minute liveness window that the heartbeat
// before each claim keeps up.
inline constexpr std::chrono::seconds kClaimWait{25};

// As claim_task, with "?wait=<wait>": a coordinator that supports it holds
// the claim until a task comes or the wait is over (then 204). A 400 reply
// sets *refused (the coordinator does not take the parameter) and is an
// error as any other. `abandon`, when given, ends the wait early (an error)
// once it returns true; it is asked about once a second.
Result<std::optional<Task>> claim_task(HttpClient& client, const std::string& base_url,
                                       const Identity& identity, std::chrono::seconds wait,
                                       bool* refused, std::function<bool()> abandon = {});

// How a run of the agent, or of one task, ended without error.
enum class Ending {
  kFinished,
  // Stopped while a task's execution thread still computes: the process
  // must leave without waiting for it (or destroying what it may touch).
  kExecutionLeftRunning,
};

// POST /v1/worker/tasks/{id}/release with the task's lease token: hands the
// task back to the queue. Success for a status below 400.
Status release_task(HttpClient& client, const std::string& base_url, const Identity& identity,
                    const Task& task);

// Runs the task on its own thread while renewing its lease every period,
// then posts the result if the lease held. `claimed_at` is when the claim
// was sent; the lease is taken to end lease_seconds after it, or after the
// last granted renewal. Failures other than 409 (and 422 for the result) are
// retried with a short back-off while the lease runs; only a 409 or the
// lease end passing loses it. Prints "Task verified: <id>" on success and the
// renewal messages while it runs.
//
// After a stop request (stop_signal()) the task may still run for
// `grace_period` from the request; if it has not ended by then, its runner
// children are killed, the task is handed back with release_task, and the
// result is kExecutionLeftRunning. Otherwise kFinished once the result was
// posted.
Result<Ending> execute_and_submit(HttpClient& client, const std::string& base_url,
                                  const Identity& identity, const Task& task,
                                  const std::string& gpu_worker,
                                  std::chrono::steady_clock::time_point claimed_at,
                                  std::chrono::seconds grace_period);

// Steps 2 to 10 of start-up for parsed settings: address rule, client,
// hardware and summary, self-test or identity and the loop. The loop runs
// until a stop signal (stop.h). Returns with an error, or with success after
// "--check" or a stop.
Result<Ending> run_main_sequence(const Args& args);

}  // namespace vorn::worker
