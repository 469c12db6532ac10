// Waiting for something to happen in a test without guessing how long it
// takes: a one-shot event that threads set, and polling a condition up to a
// limit.
#ifndef VORN_TESTS_SUPPORT_SYNC_H_
#define VORN_TESTS_SUPPORT_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorn::test {

// Set once by any thread; waited for by any number. Thread-safe.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  // True once set; false when `timeout` passes first.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Calls `done` until it returns true or `timeout` passes; returns its last
// answer. For conditions that nothing notifies of (another process, the
// kernel).
template <class Predicate>
bool PollUntil(Predicate done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_SYNC_H_
