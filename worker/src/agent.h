// The agent's main sequence and its endless loop: heartbeat, claim, execute
// on a thread of its own while the lease is renewed, submit.
//
// The loop runs in slots, one by default: each slot is that sequence on a
// thread of its own and owns its HTTP client and its task; its execution
// thread runs beside it with its own copies of the task and the runner path.
// The slots share the identity, read-only, and the GPUs through a gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "error.h"
#include "hardware.h"
#include "http_client.h"
#include "identity.h"
#include "lease_keeper.h"
#include "task.h"

namespace vorn::worker {

// How many slots run for the `slots` setting: "auto" (kAutoSlots) is one per
// CPU core the hardware detection found.
size_t slot_count(uint32_t slots, const Hardware& hardware);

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

// What one slot works with: a client of its own (a client serves one thread)
// and what every slot shares, fixed once the loop runs.
struct Slot {
  HttpClient* client = nullptr;
  std::string base_url;
  const Identity* identity = nullptr;
  std::string gpu_worker;
  std::chrono::seconds grace_period{30};
  // One count per GPU; shared with the execution threads, which may outlive
  // the loop after a stop.
  std::shared_ptr<GpuGate> gpus;
  // A lone slot sends the worker's heartbeats itself: before each claim and
  // with each renewal. With several, one pulse sends them for all.
  bool sends_heartbeats = true;
};

// Runs the task on its own thread while renewing its lease every period,
// then posts the result if the lease held. `claimed_at` is when the claim
// was sent; the lease is taken to end lease_seconds after it, or after the
// last granted renewal. Failures other than 409 (and 422 for the result) are
// retried with a short back-off while the lease runs; only a 409 or the
// lease end passing loses it. Prints "Task verified: <id>" on success and the
// renewal messages while it runs.
//
// After a stop request (stop_signal()) the task may still run for
// the slot's grace period from the request; if it has not ended by then, the
// task is handed back with release_task and the result is
// kExecutionLeftRunning: its runner children are the caller's to kill, once
// no other slot is left to hand its own task back. Otherwise kFinished once
// the result was posted.
Result<Ending> execute_and_submit(const Slot& slot, const Task& task,
                                  std::chrono::steady_clock::time_point claimed_at);

// Steps 2 to 10 of start-up for parsed settings: address rule, client,
// hardware and summary, self-test or identity and the loop, which runs
// `slots` tasks at once, each slot on a thread of its own with its own
// claim, lease and result. The loop runs until a stop signal (stop.h).
// Returns with an error, or with success after "--check" or a stop.
Result<Ending> run_main_sequence(const Args& args);

}  // namespace vorn::worker
