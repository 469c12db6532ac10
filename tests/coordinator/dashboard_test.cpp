// "GET /v1/dashboard" through a running coordinator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/test_support.h"
#include "vorn/json.h"

namespace vorn::test {
namespace {

// Each test gets its own fixture, which starts a coordinator against a test database and talks to
// it over HTTP. Tests seed rows directly through db_, then call snapshot(), which leaves the raw
// reply in last_ and returns the parsed document. Both are needed: parsed values are used to walk
// lists and fields, while the raw text pins escaping, key order and number formatting. Rows have
// to be inserted before the fetch, since a reply shows the database as it was at that moment.
const std::string kApi = CoordinatorProcess::kApiToken;

// Keeps the keys in the order members() yields them, so comparing the result with a vector checks
// order as well as presence. The views do not own their text, so whatever holds the JSON has to
// outlive them.
std::vector<std::string_view> keys(json::Value v) {
  std::vector<std::string_view> out;
  for (json::Member m : v.members()) out.push_back(m.key);
  return out;
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the skip and a failed ASSERT in SetUp keep googletest from running the test body, so
    // the bodies can use http_ without a null check.
    if (CoordinatorBinary().empty()) GTEST_SKIP() << "coordinator not built";
    ASSERT_TRUE(coordinator_.start_for(db_)) << coordinator_.stderr_text();
    http_ = std::make_unique<HttpClient>(coordinator_.port());
  }

  // Fetches the snapshot and parses it; fails the test on anything but 200.
  json::Document snapshot() {
    last_ = http_->get("/v1/dashboard", kApi);
    // EXPECT rather than ASSERT, because ASSERT macros only work in functions returning void.
    // After a failure the caller therefore still continues with the returned document.
    EXPECT_EQ(last_.status, 200) << last_.body;
    EXPECT_EQ(last_.header("cache-control"), "no-store");
    EXPECT_EQ(last_.header("content-type"), "application/json");
    json::Document doc;
    EXPECT_TRUE(doc.Parse(last_.body).ok()) << last_.body;
    return doc;
  }

  // Members are destroyed in reverse order, so the database object outlives the coordinator that
  // was started against it.
  TestDatabase db_;
  CoordinatorProcess coordinator_;
  std::unique_ptr<HttpClient> http_;
  HttpResponse last_;
};

TEST_F(Dashboard, EmptyDatabase) {
  snapshot();
  // Ends just after the opening quote of server_time, so the timestamp starts at head.size().
  // Comparing raw text also pins empty lists as [] and statuses without tasks as 0.
  const std::string head =
      R"({"workers":[],"tasks":[],"totals":{"queued":0,"running":0,"succeeded":0,"failed":0},)"
      R"("server_time":")";
  ASSERT_EQ(last_.body.substr(0, head.size()), head) << last_.body;
  // The 3 is the closing quote, brace and newline. Without this stop, a shorter body would make
  // the unsigned length computed for the timestamp below wrap around.
  ASSERT_GE(last_.body.size(), head.size() + 3);
  EXPECT_EQ(last_.body.substr(last_.body.size() - 3), "\"}\n");
  // The database's rendering: 2025-01-31T14:05:09.123456+00:00, the
  // fraction only when it is not zero.
  const std::string time = last_.body.substr(head.size(), last_.body.size() - head.size() - 3);
  // Every digit becomes 9, so one pattern fits whatever the clock says. For the example above, the
  // dot is at index 19 and the plus sign at 26, so 7 characters are erased and the shape has no
  // fraction.
  std::string shape;
  for (char c : time) shape += std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  const size_t dot = shape.find('.');
  if (dot != std::string::npos) shape.erase(dot, shape.find('+') - dot);
  EXPECT_EQ(shape, "9999-99-99T99:99:99+99:99") << time;
  EXPECT_EQ(time.substr(time.size() - 6), "+00:00");  // the harness database runs in UTC
  EXPECT_EQ(http_->get("/v1/dashboard").status, 401);
}

TEST_F(Dashboard, ListsTheNewest200OfEachAndCountsAllTasks) {
  // A larger n means an older row: w1 is the newest, and w201 to w205 fall outside the 200 listed.
  db_.exec(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at, created_at) "
      "SELECT 'w' || n, 'h' || n, 'online', 1, 1, '', '', 0, '', '', now(), "
      "now() - n * interval '1 second' FROM generate_series(1, 205) n");
  // PostgreSQL arrays start at 1, hence the + 1: n = 4 gives 'queued' and n = 1 gives 'running'.
  db_.exec(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, status, created_at, idempotency_key) "
      "SELECT 'sha256_batch', 'cpu', '{}', '', 0, 3, "
      "(ARRAY['queued','running','succeeded','failed'])[n % 4 + 1]::task_status, "
      "now() - n * interval '1 second', 'k' || n FROM generate_series(1, 250) n");

  json::Document doc = snapshot();
  json::Value root = doc.root();
  EXPECT_EQ(keys(root),
            (std::vector<std::string_view>{"workers", "tasks", "totals", "server_time"}));

  ASSERT_EQ(root.find("workers")->size(), 200u);
  int n = 0;
  for (json::Value w : root.find("workers")->elements()) {
    // Counting up from w1 checks newest-first order and that the oldest rows are the ones dropped.
    EXPECT_EQ(w.find("name")->string_value(), "w" + std::to_string(++n));
  }
  ASSERT_EQ(root.find("tasks")->size(), 200u);
  n = 0;
  for (json::Value t : root.find("tasks")->elements()) {
    ++n;
    // Tasks are matched back to their rows through the idempotency key,
    // which the snapshot itself leaves out.
    EXPECT_EQ(db_.scalar("SELECT idempotency_key FROM tasks WHERE id = $1::uuid",
                         {std::string(t.find("id")->string_value())}),
              "k" + std::to_string(n));
  }
  int totals[4] = {};
  // Same n % 4 as in the insert, but without the + 1, as this array starts at 0. The result is 62,
  // 63, 63 and 62, which add up to 250, so the totals also cover the 50 tasks missing from the
  // list.
  for (int i = 1; i <= 250; ++i) ++totals[i % 4];
  EXPECT_EQ(root.find("totals")->raw(), "{\"queued\":" + std::to_string(totals[0]) +
                                            ",\"running\":" + std::to_string(totals[1]) +
                                            ",\"succeeded\":" + std::to_string(totals[2]) +
                                            ",\"failed\":" + std::to_string(totals[3]) + "}");
}

TEST_F(Dashboard, WorkerAndTaskObjects) {
  std::string fresh = *db_.scalar(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at, created_at) "
      "VALUES ('<b>&', 'h1', 'online', 8, 17179869184, 'NVIDIA', 'RTX', 8589934592, '550', "
      "'12.4', now(), now()) RETURNING id::text");
  // Inserted out of alphabetical order, so that the sorted list expected below cannot come from
  // insertion order.
  for (const char* cap : {"vector_add_f32", "cpu", "sha256_batch", "gpu"}) {
    db_.exec(
        "INSERT INTO worker_capabilities (worker_id, capability, version) "
        "VALUES ($1::uuid, $2, '1')",
        {fresh, cap});
  }
  // Still "online" in its status column, but silent for three minutes.
  db_.exec(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at, created_at) "
      "VALUES ('stale', 'h2', 'online', 1, 1, '', '', 0, '', '', "
      "now() - interval '3 minutes', now() - interval '1 minute')");
  // Leaves last_heartbeat_at out, for the null case. The created_at values of the three workers
  // are now, one and two minutes ago, which fixes their order in the reply.
  db_.exec(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, created_at) "
      "VALUES ('never', 'h3', 'offline', 1, 1, '', '', 0, '', '', now() - interval '2 minutes')");
  // The one worker id fills both assigned_worker_id and target_worker_id. Completion time and
  // result hash are left out and must come back as null.
  std::string task = *db_.scalar(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, attempts, status, assigned_worker_id, lease_token, lease_expires_at, "
      "target_worker_id, last_error) "
      "VALUES ('vector_add_f32', 'either', '{}', 'p', 5, 4, 2, 'running', $1::uuid, "
      "gen_random_uuid(), now(), $1::uuid, 'invalid result') RETURNING id::text",
      {fresh});

  json::Document doc = snapshot();
  // Escaped by the reply writer, not by the database.
  EXPECT_NE(last_.body.find(R"("name":"\u003cb\u003e\u0026")"), std::string::npos) << last_.body;
  json::Value workers = *doc.root().find("workers");
  ASSERT_EQ(workers.size(), 3u);
  std::vector<json::Value> w(workers.elements().begin(), workers.elements().end());
  EXPECT_EQ(keys(w[0]),
            (std::vector<std::string_view>{"id", "name", "cpu_cores", "memory_bytes", "gpu_vendor",
                                           "gpu_model", "gpu_vram_bytes", "last_heartbeat_at",
                                           "tasks_completed", "online", "capabilities"}));
  EXPECT_EQ(w[0].find("id")->string_value(), fresh);
  EXPECT_EQ(w[0].find("name")->string_value(), "<b>&");
  // raw() compares the number as written in the reply. The value does not fit in 32 bits, so
  // truncation or exponent notation would show.
  EXPECT_EQ(w[0].find("memory_bytes")->raw(), "17179869184");
  EXPECT_EQ(w[0].find("gpu_vram_bytes")->raw(), "8589934592");
  // to_json renders the timestamp with its quotes, so it is compared with raw() and not with
  // string_value().
  EXPECT_EQ(std::string(w[0].find("last_heartbeat_at")->raw()),
            db_.scalar("SELECT to_json(last_heartbeat_at)::text FROM workers WHERE id = $1::uuid",
                       {fresh}));
  EXPECT_EQ(w[0].find("online")->raw(), "true");
  EXPECT_EQ(w[0].find("capabilities")->raw(), R"(["cpu","gpu","sha256_batch","vector_add_f32"])");
  EXPECT_EQ(w[1].find("name")->string_value(), "stale");
  // The status column says online, so false here shows that the age of the heartbeat counts too.
  EXPECT_EQ(w[1].find("online")->raw(), "false");
  EXPECT_EQ(w[1].find("capabilities")->raw(), "[]");
  EXPECT_EQ(w[2].find("last_heartbeat_at")->raw(), "null");
  EXPECT_EQ(w[2].find("online")->raw(), "false");

  json::Value t = *doc.root().find("tasks")->elements().begin();
  // The list is exact: payload, priority and the lease columns are set in the row but must not
  // appear in the reply.
  EXPECT_EQ(keys(t), (std::vector<std::string_view>{
                         "id", "task_type", "required_device", "status", "attempts", "max_attempts",
                         "assigned_worker_id", "target_worker_id", "created_at", "updated_at",
                         "completed_at", "result_hash", "last_error"}));
  EXPECT_EQ(t.find("id")->string_value(), task);
  EXPECT_EQ(t.find("status")->string_value(), "running");
  EXPECT_EQ(t.find("attempts")->raw(), "2");
  EXPECT_EQ(t.find("max_attempts")->raw(), "4");
  EXPECT_EQ(t.find("assigned_worker_id")->string_value(), fresh);
  EXPECT_EQ(t.find("target_worker_id")->string_value(), fresh);
  EXPECT_EQ(t.find("completed_at")->raw(), "null");
  EXPECT_EQ(t.find("result_hash")->raw(), "null");
  EXPECT_EQ(t.find("last_error")->string_value(), "invalid result");
  EXPECT_EQ(doc.root().find("totals")->raw(),
            R"({"queued":0,"running":1,"succeeded":0,"failed":0})");
}

TEST_F(Dashboard, FailureAnswers500WithoutCacheControl) {
  snapshot();  // the statement is now prepared on a pooled connection
  // Makes the snapshot query fail while the server and its connections stay up.
  db_.exec("ALTER TABLE worker_capabilities RENAME TO worker_capabilities_gone");
  HttpResponse r = http_->get("/v1/dashboard", kApi);
  EXPECT_EQ(r.status, 500);
  // The body is a fixed message, without the database's own error text.
  EXPECT_EQ(r.body, "{\"error\":\"dashboard query failed\"}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.has_header("cache-control"));

  // With the name restored, the same coordinator process has to answer 200 again without a
  // restart; snapshot() checks that.
  db_.exec("ALTER TABLE worker_capabilities_gone RENAME TO worker_capabilities");
  snapshot();
}

}  // namespace
}  // namespace vorn::test
