// Keeping a claimed task's lease while it runs: the renewal ticker with its
// heartbeats and renewals, the retry of failed renewals, and the worker's
// estimate of when the lease ends. Time comes from a Clock, so the schedule
// can be driven by a manual clock in tests.
//
// Not thread-safe: the agent's loop owns its keeper.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "error.h"

namespace vorn::worker {

// The agent's time: read and waited on.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_until(time_point t) = 0;
};

// std::chrono::steady_clock and real sleeps.
Clock& system_clock();

// The renewal period for a lease: lease_seconds / 3, clamped to 1..20 seconds.
std::chrono::seconds renewal_period(uint64_t lease_seconds);

// Whether a renewal's reply status ends the lease for good: 409 (the lease
// is gone) and the other client errors, which a retry would only repeat;
// not 408 and 429, which ask for a later try. A 5xx says nothing about the
// lease (the coordinator's statement failed), so it is retried like a
// renewal that could not be sent.
bool refuses_lease(long status);

// Back-off for a renewal or result that failed while the lease still runs.
inline constexpr std::chrono::seconds kFirstBackOff{1};

// When to try again after a failure at `now`: the back-off (which then
// grows), but never later than halfway to the lease end, so that a try still
// goes out while the lease runs.
Clock::time_point next_try(Clock::time_point now, Clock::time_point lease_end,
                           Clock::duration* back_off);

// The task's lease as the worker knows it. It ends `lease_seconds` after the
// last request the coordinator granted (the claim, then each renewal),
// counted on the worker's own clock from when that request was sent, so the
// estimate errs early. A refusal (refuses_lease) loses the lease, and so does
// a failure that leaves it in doubt past that end; a failure before the end
// is taken for a passing outage of the coordinator and retried, as the
// coordinator's own checks make a late or repeated request harmless.
struct Lease {
  Clock::duration length;
  Clock::time_point end;
  bool refused = false;   // the coordinator refused the renewal (refuses_lease)
  bool in_doubt = false;  // the last renewal failed
  std::optional<Clock::time_point> retry_at;
  Clock::duration back_off = kFirstBackOff;

  // Whether a request may still go out under this lease; without doubt the
  // coordinator's answer decides, even past the estimated end.
  bool held(Clock::time_point now) const { return !refused && !(in_doubt && now >= end); }
  // Whether a failure at `now` leaves the lease to be retried.
  bool survives_failure(Clock::time_point now) const { return !refused && now < end; }
};

// What a tick sends. `renew` gives the reply's status, or the error when the
// renewal could not be sent or timed out. Without `heartbeat` a tick only
// renews (the worker's heartbeat goes out elsewhere).
struct LeaseRequests {
  std::function<Status()> heartbeat;
  std::function<Result<long>()> renew;
};

// The renewal ticker's work: at each tick a heartbeat and, while the lease is
// held, a renewal; between ticks, the retry of a failed renewal when it is
// due. Prints "Heartbeat renewal failed: " and "Lease renewal error: " lines.
class LeaseKeeper {
 public:
  LeaseKeeper(Clock& clock, LeaseRequests requests, uint64_t lease_seconds,
              Clock::time_point claimed_at, Clock::time_point started);

  const Lease& lease() const { return lease_; }

  // When the next piece of work falls due.
  Clock::time_point next_due() const;

  // Does the work that is due now. Ticks that fell due while earlier work
  // ran are caught up one after another rather than skipped.
  void run_due();

 private:
  void renew();

  Clock& clock_;
  LeaseRequests requests_;
  const Clock::duration period_;
  Clock::time_point next_tick_;
  Lease lease_;
};

}  // namespace vorn::worker
