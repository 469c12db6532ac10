// The harness itself: per-test databases from the schema template, the shared
// and private Redis servers, and the coordinator process wrapper.
#include <gtest/gtest.h>

#include "harness/test_support.h"
#include "redis/redis_client.h"

namespace vorn::test {
namespace {

// Exercises the harness against real servers and a real coordinator. Two databases must share a
// schema but no rows, a private Redis server must deliver published messages to a subscriber, the
// shared one must accept a publish, and the coordinator must start, answer over HTTP and exit with
// 0. Each test makes the databases, server or process it needs, apart from the shared Redis.
TEST(Harness, DatabasesComeFromTheSchemaTemplateAndAreIsolated) {
  TestDatabase a;
  TestDatabase b;
  EXPECT_NE(a.name(), b.name());
  // Nothing has been migrated here, so these tables can only come from the template.
  EXPECT_EQ(a.scalar("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                     "'public'"),
            "5");
  a.exec(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version) "
      "VALUES ('w', 'h', 'online', 1, 1, '', '', 0, '', '')");
  EXPECT_EQ(a.scalar("SELECT count(*) FROM workers"), "1");
  EXPECT_EQ(b.scalar("SELECT count(*) FROM workers"), "0");
  EXPECT_EQ(a.scalar("SHOW TimeZone"), "UTC");
}

TEST(Harness, SubscriberSeesPublishedMessagesInOrder) {
  RedisServer server;
  ASSERT_TRUE(server.ok());
  RedisSubscriber sub(server.addr());
  ASSERT_TRUE(sub.ok());
  redis::Client client(server.addr(), "");
  ASSERT_TRUE(client.publish("vorn:tasks", "one").ok());
  // Sent between the two expected messages, so that reading "two" right after "one" shows that
  // other channels are filtered out.
  ASSERT_TRUE(client.publish("other", "ignored").ok());
  ASSERT_TRUE(client.publish("vorn:tasks", "two").ok());
  EXPECT_EQ(sub.next(), "one");
  EXPECT_EQ(sub.next(), "two");
  EXPECT_TRUE(sub.drain(100ms).empty());
}

TEST(Harness, SharedRedisAnswers) {
  redis::Client client(Harness().redis_addr, "");
  EXPECT_TRUE(client.publish("vorn:harness", "ping").ok());
}

TEST(Harness, CoordinatorStartsServesAndStops) {
  if (CoordinatorBinary().empty()) GTEST_SKIP() << "coordinator not built";
  TestDatabase db;
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.start_for(db)) << coordinator.stderr_text();
  // No retry is needed: start_for returns true only once the coordinator's own socket is
  // listening.
  HttpResponse r = HttpClient(coordinator.port()).get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(coordinator.stop(), 0);
  EXPECT_NE(coordinator.stderr_text().find("shutting down VORN"), std::string::npos);
  // The migration ran against the test's database.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                      "'tasks' AND column_name IN ('target_worker_id', 'idempotency_key')"),
            "2");
}

}  // namespace
}  // namespace vorn::test
