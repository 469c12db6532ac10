/*
 * Schedules the requests that keep a lease alive and tracks whether it still holds. next_due gives
 * the earlier of the next tick and a pending retry; run_due does that work and lets renew record
 * the outcome in lease_, from which the next due time follows. Ticks go on after the lease is
 * lost, but then send only the heartbeat.
 */
#include "lease_keeper.h"

#include <algorithm>
#include <thread>

#include "terminal.h"

namespace vorn::worker {
namespace {

constexpr std::chrono::seconds kMaxBackOff{4};
constexpr std::chrono::milliseconds kMinBackOff{100};
// Far beyond any lease the coordinator grants, and far from the clock's range.
constexpr uint64_t kMaxLeaseSeconds = 365ull * 24 * 3600;

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

std::chrono::seconds renewal_period(uint64_t lease_seconds) {
  // Whole division: 10 seconds give 3, anything below 6 gives 1, and 60 or more gives 20.
  return std::chrono::seconds(std::clamp<uint64_t>(lease_seconds / 3, 1, 20));
}

bool refuses_lease(long status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

Clock::time_point next_try(Clock::time_point now, Clock::time_point lease_end,
                           Clock::duration* back_off) {
  Clock::duration wait = std::min<Clock::duration>(*back_off, (lease_end - now) / 2);
  *back_off = std::min<Clock::duration>(*back_off * 2, kMaxBackOff);
  // With 10 s left and a back-off of 1 s the wait is 1 s; with 1 s left it is 500 ms. The minimum
  // keeps the halving from becoming a burst of tries.
  return now + std::max<Clock::duration>(wait, kMinBackOff);
}

LeaseKeeper::LeaseKeeper(Clock& clock, LeaseRequests requests, uint64_t lease_seconds,
                         Clock::time_point claimed_at, Clock::time_point started)
    : clock_(clock),
      requests_(std::move(requests)),
      period_(renewal_period(lease_seconds)),
      next_tick_(started + period_) {
  lease_.length = std::chrono::seconds(std::min(lease_seconds, kMaxLeaseSeconds));
  lease_.end = claimed_at + lease_.length;
}

Clock::time_point LeaseKeeper::next_due() const {
  return lease_.retry_at ? std::min(*lease_.retry_at, next_tick_) : next_tick_;
}

void LeaseKeeper::run_due() {
  const Clock::time_point now = clock_.now();
  if (now >= next_tick_) {
    // Steps from the time the tick was due, not from `now`, so a late tick does not shift the
    // schedule.
    next_tick_ += period_;
    if (requests_.heartbeat) {
      if (Status beat = requests_.heartbeat(); !beat) {
        report_error("Heartbeat renewal failed: ", beat.error());
      }
    }
    // The clock is read again because the heartbeat may have taken long enough for a doubtful
    // lease to end.
    if (lease_.held(clock_.now())) renew();
  } else if (lease_.retry_at && now >= *lease_.retry_at) {
    if (lease_.held(now)) renew();
  }
  if (!lease_.held(clock_.now())) lease_.retry_at.reset();
}

void LeaseKeeper::renew() {
  lease_.retry_at.reset();
  // Taken before the request goes out, so a slow reply cannot stretch the estimated end.
  const Clock::time_point sent = clock_.now();
  Result<long> status = requests_.renew();
  if (status && *status >= 200 && *status <= 299) {
    lease_.end = sent + lease_.length;
    lease_.in_doubt = false;
    lease_.back_off = kFirstBackOff;
    return;
  }
  if (status && refuses_lease(*status)) {
    lease_.refused = true;
    return;
  }
  if (!status) report_error("Lease renewal error: ", status.error());
  lease_.in_doubt = true;
  const Clock::time_point now = clock_.now();
  // A failure past the end sets no retry, since the doubt just recorded means the lease is no
  // longer held.
  if (lease_.held(now)) lease_.retry_at = next_try(now, lease_.end, &lease_.back_off);
}

}  // namespace vorn::worker
