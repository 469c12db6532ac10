// The process-wide run context: cancelled once, by the first interrupt or
// termination signal, and watched by long-running loops such as the reaper.
#ifndef VORN_COORDINATOR_APP_RUN_CONTEXT_H_
#define VORN_COORDINATOR_APP_RUN_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn::coordinator {

// Thread-safe: any thread may cancel, query or wait.
class RunContext {
 public:
  // Idempotent; wakes every waiter.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  // Sleeps up to `d`; returns true as soon as the context is cancelled, false
  // when the time ran out first. A reaper loop reads:
  //   while (!ctx.waitFor(std::chrono::seconds(5))) sweep();
  bool waitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return cancelled_; });
  }
  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_APP_RUN_CONTEXT_H_
