// The authentication wrappers against a real database.
#include <gtest/gtest.h>

#include <string>

#include "api/auth.h"
#include "api/server.h"
#include "db/pool.h"
#include "harness/test_support.h"
#include "http/json_io.h"
#include "redis/redis_client.h"

namespace vorn::coordinator {
namespace {

using test::TestDatabase;

// The two tokens have to differ, because the first test presents each one to the wrapper meant for
// the other and expects a 401 both times.
constexpr const char* kApiToken = "operator-token";
constexpr const char* kWorkerToken = "worker-token-0123456789";

// Answers with the worker id that workerAuth attached.
http::Response whoami(const http::Request& r) {
  return http::jsonResponse(200, http::JSONMap().str("worker_id", r.clientId()));
}

// Stores only the hash of the token, so that the row can be found solely by hashing what a request
// presents. The heartbeat is an hour old whatever the status. Returns the new id, or an empty
// string when the insert yields none.
std::string insertWorker(TestDatabase& db, const std::string& token, const std::string& status) {
  return db
      .scalar(
          "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor,"
          " gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at)"
          " VALUES ('w', $1, $2, 1, 0, '', '', 0, '', '', now() - interval '1 hour')"
          " RETURNING id::text",
          {tokenHash(token), status})
      .value_or("");
}

// Runs the handler directly, with no socket in between. An empty authorization leaves the header
// out altogether instead of sending it empty.
http::Response call(const http::Handler& h, const std::string& authorization) {
  http::Request r;
  r.method = "POST";
  http::setTarget(r, "/v1/workers/heartbeat");
  if (!authorization.empty()) r.headers.set("Authorization", authorization);
  return h(r);
}

// The pool must come into being even when nothing listens at the URL: the database failure test
// relies on this to reach the lookup with a dead address.
std::unique_ptr<db::Pool> poolFor(const std::string& url) {
  std::string err;
  auto pool = db::Pool::Create(url, &err);
  EXPECT_TRUE(pool) << err;
  return pool;
}

TEST(WorkerAuth, LooksTheTokenUpAndCarriesTheWorkerId) {
  TestDatabase db;
  db.migrate();
  const std::string offline_id = insertWorker(db, kWorkerToken, "offline");
  // A second row, so that the id in the answer shows the lookup chose by token.
  insertWorker(db, "another-token", "online");
  ASSERT_FALSE(offline_id.empty());

  Server s(poolFor(db.url()), nullptr, Config{kApiToken, "enroll", 60});
  http::Handler h = s.workerAuth(whoami);

  // A worker marked offline still passes.
  http::Response ok = call(h, std::string("Bearer ") + kWorkerToken);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"worker_id\":\"" + offline_id + "\"}\n");

  // The operator's token, an unknown one, and the stored hash itself: knowing what the table holds
  // must not be enough to pass as the worker.
  for (const std::string& bad : {std::string("Bearer ") + kApiToken, std::string("Bearer nope"),
                                 std::string("Bearer ") + tokenHash(kWorkerToken)}) {
    http::Response res = call(h, bad);
    EXPECT_EQ(res.status, 401) << bad;
    EXPECT_EQ(res.body, "{\"error\":\"invalid worker token\"}\n") << bad;
  }
  http::Response none = call(h, "");
  EXPECT_EQ(none.body, "{\"error\":\"worker authentication required\"}\n");

  // And the other way round: a worker token is no operator token.
  http::Response op = call(s.apiAuth(whoami), std::string("Bearer ") + kWorkerToken);
  EXPECT_EQ(op.status, 401);
  EXPECT_EQ(op.body, "{\"error\":\"unauthorized\"}\n");
  // Nothing was changed by the lookups.
  EXPECT_EQ(db.scalar("SELECT status FROM workers WHERE id = $1::uuid", {offline_id}), "offline");
}

// A lookup that cannot run says nothing about the token.
TEST(WorkerAuth, DatabaseFailureIsNoInvalidToken) {
  const int closed_port = test::FreePort();
  Server s(poolFor("postgresql://vorn@127.0.0.1:" + std::to_string(closed_port) + "/none"), nullptr,
           Config{kApiToken, "enroll", 60});
  http::Response res = call(s.workerAuth(whoami), std::string("Bearer ") + kWorkerToken);
  // A 401 here would tell a worker with a good token that it had been turned away.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"worker authentication failed\"}\n");
}

}  // namespace
}  // namespace vorn::coordinator
