// The renewal schedule on a manual clock: periods, caught-up ticks, retries
// bounded by the lease end, and what a refusal or a grant does to the lease.
#include "lease_keeper.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vorn::worker {
namespace {

using namespace std::chrono_literals;

class ManualClock final : public Clock {
 public:
  time_point now() override { return now_; }
  void sleep_until(time_point t) override { now_ = std::max(now_, t); }
  void advance(duration d) { now_ += d; }

 private:
  time_point now_ = time_point() + 1h;
};

// Records each request at its time on the clock and answers renewals from a
// script (its last answer repeats).
struct Coordinator {
  explicit Coordinator(ManualClock& c) : clock(c), start(c.now()) {}

  ManualClock& clock;
  Clock::time_point start;
  std::deque<Result<long>> renewals{200L};
  Status heartbeat_reply;
  Clock::duration heartbeat_takes{};
  std::vector<std::pair<std::string, Clock::duration>> seen;

  LeaseRequests requests() {
    LeaseRequests r;
    r.heartbeat = [this] {
      seen.emplace_back("heartbeat", clock.now() - start);
      clock.advance(std::exchange(heartbeat_takes, Clock::duration{}));
      return heartbeat_reply;
    };
    r.renew = [this] {
      seen.emplace_back("renew", clock.now() - start);
      Result<long> reply = renewals.front();
      if (renewals.size() > 1) renewals.pop_front();
      return reply;
    };
    return r;
  }
  std::vector<Clock::duration> times_of(const std::string& what) const {
    std::vector<Clock::duration> out;
    for (const auto& [name, at] : seen) {
      if (name == what) out.push_back(at);
    }
    return out;
  }
};

// The agent's wait: sleep to the next due work and do it, until `until`.
void run_until(ManualClock& clock, LeaseKeeper& keeper, Clock::time_point until) {
  while (keeper.next_due() <= until) {
    clock.sleep_until(keeper.next_due());
    keeper.run_due();
  }
  clock.sleep_until(until);
}

TEST(LeaseKeeper, RenewalPeriodIsAThirdOfTheLeaseWithinOneToTwentySeconds) {
  const std::vector<std::pair<uint64_t, std::chrono::seconds>> cases = {
      {0, 1s}, {2, 1s}, {5, 1s}, {6, 2s}, {10, 3s}, {60, 20s}, {61, 20s}, {UINT64_MAX, 20s}};
  for (const auto& [lease, period] : cases) EXPECT_EQ(renewal_period(lease), period) << lease;
}

TEST(LeaseKeeper, EachTickSendsAHeartbeatThenARenewal) {
  ManualClock clock;
  Coordinator coordinator(clock);
  LeaseKeeper keeper(clock, coordinator.requests(), 10, clock.now(), clock.now());
  EXPECT_EQ(keeper.next_due(), coordinator.start + 3s);
  run_until(clock, keeper, coordinator.start + 10s);
  const std::vector<std::pair<std::string, Clock::duration>> expected = {
      {"heartbeat", 3s}, {"renew", 3s},     {"heartbeat", 6s},
      {"renew", 6s},     {"heartbeat", 9s}, {"renew", 9s}};
  EXPECT_EQ(coordinator.seen, expected);
  // A granted renewal counts the lease from when it was sent.
  EXPECT_EQ(keeper.lease().end, coordinator.start + 9s + 10s);
  EXPECT_TRUE(keeper.lease().held(clock.now()));
}

TEST(LeaseKeeper, TicksMissedDuringASlowTickAreCaughtUpAtOnce) {
  ManualClock clock;
  Coordinator coordinator(clock);
  coordinator.heartbeat_takes = 2200ms;  // the first heartbeat only
  LeaseKeeper keeper(clock, coordinator.requests(), 3, clock.now(), clock.now());
  run_until(clock, keeper, coordinator.start + 4500ms);
  const std::vector<Clock::duration> renewals = {3200ms, 3200ms, 3200ms, 4s};
  EXPECT_EQ(coordinator.times_of("renew"), renewals);
}

// A server error (the coordinator's statement failed) or a "try later" says
// nothing about the lease: retried while it runs.
TEST(LeaseKeeper, FailedRenewalsAreRetriedButNoneGoesOutAfterTheLeaseEnd) {
  for (long status : {503L, 500L, 429L, 408L}) {
    SCOPED_TRACE(status);
    ManualClock clock;
    Coordinator coordinator(clock);
    coordinator.renewals = {status};
    testing::internal::CaptureStderr();
    LeaseKeeper keeper(clock, coordinator.requests(), 3, clock.now(), clock.now());
    run_until(clock, keeper, coordinator.start + 6s);
    // A refusal by status is silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<Clock::duration> renewals = coordinator.times_of("renew");
    ASSERT_GE(renewals.size(), 3u);
    for (Clock::duration at : renewals) EXPECT_LT(at, 3s);
    // Retries come sooner than the next tick, and heartbeats go on at every tick.
    EXPECT_LT(renewals[2], 2s + 1s);
    EXPECT_EQ(coordinator.times_of("heartbeat").size(), 6u);
    EXPECT_FALSE(keeper.lease().refused);
    EXPECT_FALSE(keeper.lease().held(clock.now()));
  }
}

// 409 (the lease is gone) and the other client errors, which a retry would
// only repeat, end the lease.
TEST(LeaseKeeper, ARefusalLosesTheLeaseAndLaterTicksOnlyHeartbeat) {
  for (long status : {409L, 400L, 401L, 404L}) {
    SCOPED_TRACE(status);
    ManualClock clock;
    Coordinator coordinator(clock);
    coordinator.renewals = {status, 200L};
    LeaseKeeper keeper(clock, coordinator.requests(), 2, clock.now(), clock.now());
    run_until(clock, keeper, coordinator.start + 4s);
    EXPECT_EQ(coordinator.times_of("renew"), std::vector<Clock::duration>{1s});
    EXPECT_EQ(coordinator.times_of("heartbeat").size(), 4u);
    EXPECT_TRUE(keeper.lease().refused);
    EXPECT_FALSE(keeper.lease().held(clock.now()));
  }
}

TEST(LeaseKeeper, AnUnsentRenewalIsReportedAndAFailedHeartbeatDoesNotStopIt) {
  ManualClock clock;
  Coordinator coordinator(clock);
  coordinator.renewals = {Result<long>(Error("connection refused")), 200L};
  coordinator.heartbeat_reply = Error("HTTP status server error (500)");
  testing::internal::CaptureStderr();
  LeaseKeeper keeper(clock, coordinator.requests(), 9, clock.now(), clock.now());
  run_until(clock, keeper, coordinator.start + 3s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Heartbeat renewal failed: HTTP status server error (500)\n"
            "Lease renewal error: connection refused\n");
  EXPECT_TRUE(keeper.lease().in_doubt);
  // Retried after the first back-off, while the lease still runs.
  run_until(clock, keeper, coordinator.start + 4s + 500ms);
  const std::vector<Clock::duration> renewals = {3s, 4s};
  EXPECT_EQ(coordinator.times_of("renew"), renewals);
  EXPECT_FALSE(keeper.lease().in_doubt);
  EXPECT_EQ(keeper.lease().end, coordinator.start + 4s + 9s);
}

}  // namespace
}  // namespace vorn::worker
