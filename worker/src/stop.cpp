#include "stop.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "process.h"

namespace vorn::worker {
namespace {

// Dies of `sig` as if it had never been caught, so that whoever started the
// worker sees an interrupted program; the children go first.
[[noreturn]] void end_by(int sig) {
  kill_running_children();
  std::cout << std::flush;
  std::cerr << std::flush;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  ::sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

void take_signals(sigset_t set) {
  StopSignal& stop = stop_signal();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    const bool second = stop.requested();
    if (stop.request()) continue;
    if (second) std::cout << "Stopping at once\n";
    end_by(sig);
  }
}

}  // namespace

void StopSignal::arm() {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = true;
}

void StopSignal::disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = false;
}

bool StopSignal::request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!armed_ || requested_.load(std::memory_order_relaxed)) return false;
    at_ = std::chrono::steady_clock::now();
    requested_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  return true;
}

std::optional<StopSignal::time_point> StopSignal::requested_at() const {
  if (!requested()) return std::nullopt;
  return at_;
}

bool StopSignal::wait_until(time_point deadline, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, done);
}

void StopSignal::wake() {
  // Taking the lock orders this after a waiter's look at its condition, so
  // the wake-up cannot fall between that look and its wait.
  { std::lock_guard<std::mutex> lock(mu_); }
  changed_.notify_all();
}

StopSignal& stop_signal() {
  // Never destroyed: an abandoned execution thread may still wake it while
  // the process exits.
  static StopSignal* const stop = new StopSignal;
  return *stop;
}

Status catch_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return os_error(e);
  try {
    std::thread(take_signals, set).detach();
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  }
  return Status();
}

}  // namespace vorn::worker
