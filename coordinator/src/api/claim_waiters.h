// Long-poll claims ("GET /v1/worker/tasks/claim?wait=N") that found nothing
// and now wait, held by the HTTP server without a thread or a database
// connection, for a task their worker could take. Each task that becomes
// "queued" wakes one matching waiter, which claims again on the handler
// pool; so a new task costs one extra claim, not one per idle worker.
//
// Thread-safe.
#ifndef VORN_COORDINATOR_API_CLAIM_WAITERS_H_
#define VORN_COORDINATOR_API_CLAIM_WAITERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/held_reply.h"

namespace vorn::coordinator {

// The longest wait a claim may ask for, in seconds.
inline constexpr int kMaxClaimWaitSeconds = 30;

// Waiting claims one worker may have at once: a worker claims one at a time,
// and a few more cover a connection its restart has not closed yet. One
// token cannot take every waiting place of a coordinator.
inline constexpr int kMaxWaitingClaimsPerWorker = 4;

// The wait of a claim's query string ("wait=N", other parameters ignored):
// 0 without one, nullopt when it is not a whole number from 0 to 30.
std::optional<int> claimWait(std::string_view query);

// A task that has just become "queued", as far as waking needs to know it.
struct QueuedTask {
  std::string kind;    // task_type
  std::string device;  // required_device
  std::string target;  // target_worker_id, empty when the task is for anyone
};

// The PostgreSQL channel on which coordinators sharing a database tell each
// other of queued tasks; see ClaimWaiters::foreignNotice.
inline constexpr char kQueuedChannel[] = "vorn_queued";

class ClaimWaiters {
 public:
  // Who waits: the worker's id and its capabilities.
  struct Claimant {
    std::string worker_id;
    std::vector<std::string> capabilities;
  };

  ClaimWaiters();
  ClaimWaiters(const ClaimWaiters&) = delete;
  ClaimWaiters& operator=(const ClaimWaiters&) = delete;

  // Changes with every queued() and wakeAll(). A claim reads it before it
  // looks for a task, and passes it to hold().
  uint64_t epoch() const;

  enum class Hold {
    kHeld,    // kept
    kMissed,  // a task was queued since `seen`: claim again
    kFull,    // the worker has kMaxWaitingClaimsPerWorker waiting already
  };
  // Keeps `held` until a task for `who` is queued; a wake then runs `retry`
  // on the handler pool. Refuses (kMissed) when a task was queued since
  // `seen`, as the claim that read `seen` may have missed it; `force` holds
  // regardless. Refuses (kFull) when the worker has as many claims waiting
  // as it may.
  Hold hold(const std::shared_ptr<http::HeldReply>& held, Claimant who, uint64_t seen, bool force,
            std::function<http::Response()> retry);

  // Wakes the longest-waiting claim that could take `task`, if any.
  void queued(const QueuedTask& task);
  // The same for `count` tasks of one route: wakes up to `count` claims.
  void queued(const QueuedTask& task, size_t count);
  // Wakes every waiting claim: after notifications may have been lost.
  void wakeAll();

  // This process's mark on the notices it sends, so that it can skip its
  // own when the database echoes them back.
  const std::string& origin() const { return origin_; }
  // A payload from the channel, "origin kind device target" as the
  // lifecycle's statements build it (tasks/announce.h); nullopt when it is
  // malformed or this process's own.
  std::optional<QueuedTask> foreignNotice(std::string_view payload) const;

 private:
  struct Waiter {
    uint64_t id;
    std::shared_ptr<http::HeldReply> held;
    Claimant who;
    std::function<http::Response()> retry;
  };
  // Wakes the longest-waiting claim that could take `task`; false when none.
  bool wakeOne(const QueuedTask& task);
  static bool canTake(const Claimant& who, const QueuedTask& task);
  void forget(uint64_t id);
  // Removes `it` from waiting_; mu_ held.
  void drop(std::list<Waiter>::iterator it);

  const std::string origin_;
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;                               // guarded by mu_
  uint64_t next_id_ = 0;                             // guarded by mu_
  std::list<Waiter> waiting_;                        // guarded by mu_; oldest first
  std::unordered_map<std::string, int> per_worker_;  // guarded by mu_; claims in waiting_
};

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_CLAIM_WAITERS_H_
