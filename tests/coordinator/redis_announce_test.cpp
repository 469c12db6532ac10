// Announcements against a Redis that accepts connections and never answers:
// each call is bounded by its own time-out, none waits for another, and a
// back-off keeps the following calls off the network.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "redis/redis_client.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous bound for "did not hang": far above a 250 ms time-out and below the
// 3 s a single hung call cost before; never a speed measurement.
constexpr auto kHangBound = 5s;

bool WaitForAccepted(SilentServer& server, int n) {
  PollUntil([&] { return server.accepted() >= n; }, 5s);
  return server.accepted() == n;
}

TEST(RedisHung, ConcurrentCallsEachUseTheirOwnConnectionThenBackOff) {
  SilentServer hung;
  ASSERT_TRUE(hung.ok());
  redis::Client::Options options;
  options.backoff = std::chrono::hours(1);
  redis::Client client(hung.addr(), "", options);

  constexpr int kCalls = 8;
  std::vector<redis::Status> results(kCalls);
  std::vector<Clock::duration> took(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Clock::time_point t0 = Clock::now();
      results[i] = client.publish("vorn:tasks", "m" + std::to_string(i));
      took[i] = Clock::now() - t0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_FALSE(results[i].ok());
    EXPECT_NE(results[i].message().find("redis: no answer within 250 ms"), std::string::npos)
        << results[i].message();
    EXPECT_TRUE(results[i].IsTimedOut());
    EXPECT_LT(took[i], kHangBound);
  }
  // One connection per call: nobody queued behind another call's wait.
  EXPECT_TRUE(WaitForAccepted(hung, kCalls)) << hung.accepted();

  redis::Status skipped = client.publish("vorn:tasks", "late");
  EXPECT_EQ(skipped.message().rfind("redis: skipped after a recent failure (redis: no answer", 0),
            0u)
      << skipped.message();
  EXPECT_TRUE(skipped.IsUnavailable());
  // Connections are accepted in order: once one made now is, one the skipped
  // call made would have been too.
  ASSERT_TRUE(CanConnect(hung.port()));
  EXPECT_TRUE(WaitForAccepted(hung, kCalls + 1)) << "the skipped call connected";
}

TEST(RedisHung, TriesAgainAfterTheBackOffAndRecovers) {
  auto hung = std::make_unique<SilentServer>();
  ASSERT_TRUE(hung->ok());
  const std::string addr = hung->addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  redis::Client::Options options;
  options.backoff = 300ms;
  redis::Client client(addr, "", options);

  EXPECT_NE(client.publish("c", "1").message().find("no answer"), std::string::npos);
  EXPECT_NE(client.publish("c", "2").message().find("skipped"), std::string::npos);
  std::this_thread::sleep_for(400ms);  // the time under test: the back-off passes
  redis::Status retried = client.publish("c", "3");
  EXPECT_NE(retried.message().find("no answer"), std::string::npos) << retried.message();
  EXPECT_TRUE(WaitForAccepted(*hung, 2));

  // The same address answers again: the first try after the back-off
  // publishes, and so does every call after it.
  hung.reset();
  RedisServer redis(port);
  ASSERT_TRUE(redis.ok());
  RedisSubscriber sub(redis.addr(), "c");
  ASSERT_TRUE(sub.ok());
  std::this_thread::sleep_for(400ms);  // the back-off after the third call passes
  for (const char* m : {"4", "5"}) {
    redis::Status st = client.publish("c", m);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(sub.next(), m);
  }
}

class HungRedisApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hung.ok());
    Start({{"REDIS_ADDR", hung.addr()}});
  }
  SilentServer hung;
};

TEST_F(HungRedisApiTest, ConcurrentCreationsAllAnswerAndTheFailureIsLogged) {
  constexpr int kCreations = 20;
  std::vector<HttpResponse> replies(kCreations);
  std::vector<Clock::duration> took(kCreations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreations; ++i) {
    threads.emplace_back([&, i] {
      Clock::time_point t0 = Clock::now();
      replies[i] = PostTask(R"({"kind":"sha256_batch","payload":{"input":"t)" + std::to_string(i) +
                            R"(","iterations":1}})");
      took[i] = Clock::now() - t0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCreations; ++i) {
    EXPECT_EQ(replies[i].status, 201) << replies[i].body;
    EXPECT_LT(took[i], kHangBound);
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), std::to_string(kCreations));
  EXPECT_TRUE(coordinator.wait_for_stderr("task notification failed: redis: ", 1s));
}

}  // namespace
}  // namespace vorn::test
