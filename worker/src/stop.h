// Stopping the agent by signal. While the loop runs, the first SIGTERM or
// SIGINT asks it to stop: it claims nothing more and finishes, or hands back,
// the task in hand. A second signal, or any signal before the loop runs or
// after it has ended, ends the process at once by that signal (exit status
// 128 + its number as a shell reports it), killing the child processes it has
// running first.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "error.h"

namespace vorn::worker {

class StopSignal {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // When the loop starts and ends: only in between is a first signal a
  // request to stop rather than the end.
  void arm();
  void disarm();

  // What a signal does here: records the request (true) when armed and none
  // was made before; false when the process must end now.
  bool request();

  // When the stop was asked for; nullopt while it has not been.
  std::optional<time_point> requested_at() const;
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Waits until `deadline` or until `done()` holds; `done` is looked at again
  // after each request() and wake(). True when `done()` held.
  bool wait_until(time_point deadline, const std::function<bool()>& done);
  // Makes the waits look at their condition again (for work that ends on
  // another thread).
  void wake();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;  // guarded by mu_
  time_point at_{};     // written once under mu_ before requested_
  std::atomic<bool> requested_{false};
};

// The process's one StopSignal.
StopSignal& stop_signal();

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later, and starts the thread that takes them and passes them to
// stop_signal(). Call before any other thread starts. Fails with the system's
// error when the thread cannot be started.
Status catch_stop_signals();

}  // namespace vorn::worker
