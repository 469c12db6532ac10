// Retention: the VORN_RETAIN_* settings, the pruner's rounds against a real
// database (what they delete and what they leave), pruning while workers
// claim and submit through a real coordinator, and the pruned counter.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/metrics.h"
#include "api/pruner.h"
#include "api/server.h"
#include "app/config.h"
#include "harness/test_support.h"
#include "redis/redis_client.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

using std::chrono::seconds;

TEST(RetentionSetting, Parses) {
  struct Case {
    const char* text;
    std::optional<long long> seconds;  // nullopt: refused
  };
  const Case cases[] = {
      {"90s", 90},
      {"1s", 1},
      {"45m", 2700},
      {"12h", 43200},
      {"30d", 2592000},
      {"007s", 7},
      {"36500d", 36500LL * 86400},
      {"876000h", 36500LL * 86400},
      {"0s", std::nullopt},
      {"000d", std::nullopt},
      {"30", std::nullopt},
      {"s", std::nullopt},
      {"1w", std::nullopt},
      {"1ms", std::nullopt},
      {"1S", std::nullopt},
      {"1D", std::nullopt},
      {"+1s", std::nullopt},
      {"-1s", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1 s", std::nullopt},
      {"1.5h", std::nullopt},
      {"1h30m", std::nullopt},
      {"36501d", std::nullopt},
      {"876001h", std::nullopt},
      {"99999999999999999999999999d", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<seconds> keep = seconds(-1);
    const bool ok = coordinator::parseRetention(c.text, &keep);
    EXPECT_EQ(ok, c.seconds.has_value()) << "'" << c.text << "'";
    if (ok && c.seconds) {
      ASSERT_TRUE(keep.has_value()) << c.text;
      EXPECT_EQ(keep->count(), *c.seconds) << c.text;
    }
  }
  std::optional<seconds> keep = seconds(5);
  EXPECT_TRUE(coordinator::parseRetention("", &keep));
  EXPECT_FALSE(keep.has_value()) << "empty keeps forever";
}

// The one line the coordinator logs before it stops on `db` with `env`.
std::string FatalStart(const TestDatabase& db, const std::map<std::string, std::string>& env) {
  CoordinatorProcess::Options o = BaseOptions(db.url());
  for (const auto& [k, v] : env) o.env[k] = v;
  return FatalMessage(o);
}

TEST(RetentionSetting, RefusedValuesStopTheStartNamingTheVariable) {
  TestDatabase db;
  const std::pair<const char*, const char*> refused[] = {
      {"VORN_RETAIN_SUCCEEDED", "30"},   {"VORN_RETAIN_SUCCEEDED", "0s"},
      {"VORN_RETAIN_FAILED", "-1d"},     {"VORN_RETAIN_FAILED", "1w"},
      {"VORN_RETAIN_CANCELLED", " 5m"},  {"VORN_RETAIN_CANCELLED", "36501d"},
      {"VORN_RETAIN_CANCELLED", "1.5h"},
  };
  for (const auto& [name, value] : refused) {
    EXPECT_EQ(
        FatalStart(db, {{name, value}}),
        std::string(name) + " must be a whole number followed by s, m, h or d, from 1s to 36500d")
        << name << "='" << value << "'";
  }
  // Each variable is checked, whatever the others hold.
  EXPECT_EQ(FatalStart(db, {{"VORN_RETAIN_SUCCEEDED", "1d"},
                            {"VORN_RETAIN_FAILED", "1d"},
                            {"VORN_RETAIN_CANCELLED", "1y"}}),
            "VORN_RETAIN_CANCELLED must be a whole number followed by s, m, h or d, from 1s to "
            "36500d");

  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db, {{"VORN_RETAIN_SUCCEEDED", "90s"},
                               {"VORN_RETAIN_FAILED", "30d"},
                               {"VORN_RETAIN_CANCELLED", ""}}))
      << c.stderr_text();
  EXPECT_EQ(c.stop(), 0);
}

TEST(RetentionIndex, MigrationAddsItToAnOlderDatabase) {
  // A database made before the index and before 'cancelled', which the same
  // migration adds first.
  TestDatabase db;
  MakeEarlierReleaseDatabase(db);
  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db)) << c.stderr_text();
  EXPECT_EQ(c.stop(), 0);
  EXPECT_EQ(db.scalar("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_tasks_finished'"),
            "CREATE INDEX idx_tasks_finished ON public.tasks USING btree (status, updated_at) "
            "WHERE (status <> ALL (ARRAY['queued'::task_status, 'running'::task_status]))");
}

// Pruner rounds called directly on a database whose tasks are made with SQL.
class PrunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.migrate();
    std::string error;
    std::unique_ptr<db::Pool> pool = db::Pool::Create(db_.url(), &error);
    ASSERT_TRUE(pool) << error;
    srv_ = std::make_unique<coordinator::Server>(std::move(pool), nullptr,
                                                 coordinator::Config{"api", "enroll", 60});
    worker_ = *db_.scalar(
        "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
        "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
        "VALUES ('w', 'prune-test', 'online', 1, 1, '', '', 0, '', '', now()) "
        "RETURNING id::text");
  }

  // `n` tasks of `status` last changed `age` ago, each with two attempts and
  // three events; a tag in the payload to find them by.
  void Make(const std::string& tag, const std::string& status, const std::string& age, int n) {
    db_.exec(
        "WITH t AS (INSERT INTO tasks (task_type, required_device, payload, payload_hash, "
        "priority, max_attempts, status, created_at, updated_at) "
        "SELECT 'sha256_batch', 'cpu', jsonb_build_object('input', $1::text, 'iterations', 1), "
        "repeat('0', 64), 0, 3, $2::task_status, now() - $3::interval - interval '1 minute', "
        "now() - $3::interval FROM generate_series(1, $4::integer) RETURNING id), "
        "a AS (INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
        "SELECT t.id, $5::uuid, k, gen_random_uuid(), 'failed' FROM t, generate_series(1, 2) k) "
        "INSERT INTO task_events (task_id, event_type, event_data) "
        "SELECT t.id, 'claimed', '{}' FROM t, generate_series(1, 3)",
        {tag, status, age, n, worker_});
  }

  // Tasks, attempts and events left of the tasks tagged `tag`.
  std::string Left(const std::string& tag) {
    return *db_.scalar(
        "SELECT count(*) || '/' || "
        "(SELECT count(*) FROM task_attempts a JOIN tasks t ON t.id = a.task_id "
        " WHERE t.payload->>'input' = $1) || '/' || "
        "(SELECT count(*) FROM task_events e JOIN tasks t ON t.id = e.task_id "
        " WHERE t.payload->>'input' = $1) "
        "FROM tasks WHERE payload->>'input' = $1",
        {tag});
  }

  vorn::Status Prune(const coordinator::Retention& keep) {
    coordinator::RunContext ctx;
    if (!conn_) {
      vorn::Status st;
      conn_ = db::Connection::Open(db_.url(), db::kPooledLimits, &st);
      EXPECT_TRUE(conn_) << st.message();
    }
    return coordinator::pruneOnce(*srv_, *conn_, keep, ctx);
  }

  // The pruned counter's value for `status` on a scrape.
  std::string PrunedCount(const std::string& status) {
    const std::string text =
        srv_->metrics().scrape({}, [] { return std::optional<coordinator::TaskGauges>(); });
    const std::string key = "vorn_tasks_pruned_total{status=\"" + status + "\"} ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "absent";
    return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  }

  TestDatabase db_;
  std::unique_ptr<coordinator::Server> srv_;
  std::unique_ptr<db::Connection> conn_;  // the pruner's own
  std::string worker_;
};

TEST_F(PrunerTest, DeletesExactlyTheExpiredFinishedTasksWithTheirHistory) {
  // More expired tasks than one batch, sharing three finishing times, so
  // that batches end inside a run of equal times.
  Make("succeeded-old", "succeeded", "3 hours", 1000);
  Make("succeeded-old", "succeeded", "2 hours", 1200);
  Make("succeeded-old", "succeeded", "61 minutes", 301);
  Make("succeeded-new", "succeeded", "59 minutes", 3);
  Make("failed-old", "failed", "2 days", 4);
  Make("failed-new", "failed", "1 hour", 1);
  Make("failed-new", "failed", "23 hours", 2);
  Make("cancelled-old", "cancelled", "100 days", 5);  // no retention for cancelled
  Make("queued-old", "queued", "100 days", 6);
  Make("running-old", "running", "100 days", 7);

  EXPECT_EQ(PrunedCount("succeeded"), "0");
  coordinator::Retention keep;
  keep.Succeeded = seconds(3600);
  keep.Failed = seconds(86400);
  ASSERT_TRUE(Prune(keep).ok());

  EXPECT_EQ(Left("succeeded-old"), "0/0/0");
  EXPECT_EQ(Left("succeeded-new"), "3/6/9");
  EXPECT_EQ(Left("failed-old"), "0/0/0");
  EXPECT_EQ(Left("failed-new"), "3/6/9");
  EXPECT_EQ(Left("cancelled-old"), "5/10/15");
  EXPECT_EQ(Left("queued-old"), "6/12/18");
  EXPECT_EQ(Left("running-old"), "7/14/21");
  EXPECT_EQ(PrunedCount("succeeded"), "2501");
  EXPECT_EQ(PrunedCount("failed"), "4");
  EXPECT_EQ(PrunedCount("cancelled"), "0");

  // Cancelled tasks go once they have a retention of their own.
  keep.Cancelled = seconds(1);
  ASSERT_TRUE(Prune(keep).ok());
  EXPECT_EQ(Left("cancelled-old"), "0/0/0");
  EXPECT_EQ(Left("succeeded-new"), "3/6/9");
  EXPECT_EQ(PrunedCount("cancelled"), "5");
  EXPECT_EQ(PrunedCount("succeeded"), "2501");
}

TEST_F(PrunerTest, OneCoordinatorAtATimeAndHeldRowsAreSkipped) {
  Make("expired", "succeeded", "1 day", 3);
  Make("held", "succeeded", "1 day", 1);
  coordinator::Retention keep;
  keep.Succeeded = seconds(1);

  // Another coordinator's batch holds the lock: this round deletes nothing.
  db_.exec("BEGIN");
  db_.exec("SELECT pg_advisory_xact_lock(7589201846)");
  ASSERT_TRUE(Prune(keep).ok());
  EXPECT_EQ(Left("expired"), "3/6/9");
  db_.exec("ROLLBACK");

  // A finished row that another transaction holds (a cancellation looking at
  // it) is left for later, without waiting for it.
  db_.exec("BEGIN");
  db_.exec("SELECT 1 FROM tasks WHERE payload->>'input' = 'held' FOR UPDATE");
  ASSERT_TRUE(Prune(keep).ok());
  EXPECT_EQ(Left("expired"), "0/0/0");
  db_.exec("ROLLBACK");
  EXPECT_EQ(Left("held"), "1/2/3");
  ASSERT_TRUE(Prune(keep).ok());
  EXPECT_EQ(Left("held"), "0/0/0");
  EXPECT_EQ(PrunedCount("succeeded"), "4");
}

// Workers claim and submit through a real coordinator that prunes with a
// retention of one second; new tasks keep coming until the pruner has
// deleted some of the tasks the workers finished. Nothing that was not
// finished may go missing, and every claim and result is answered as
// without a pruner.
TEST(PruningUnderLoad, LosesNothingThatIsNotExpired) {
  TestDatabase db;
  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db, {{"VORN_RETAIN_SUCCEEDED", "1s"}, {"VORN_RETAIN_FAILED", "1s"}}))
      << c.stderr_text();
  HttpClient api(c.port());

  std::mutex mu;
  std::set<std::string> created;
  std::set<std::string> accepted;
  std::vector<std::string> unexpected;
  std::atomic<bool> stop{false};
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    unexpected.push_back(what);
  };

  std::thread creator([&] {
    for (int i = 0; !stop.load(); ++i) {
      HttpResponse r = api.post("/v1/tasks",
                                R"({"kind":"sha256_batch","payload":{"input":"t)" +
                                    std::to_string(i) + R"(","iterations":1}})",
                                CoordinatorProcess::kApiToken);
      if (r.status != 201) {
        note("create " + std::to_string(r.status) + " " + r.body);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      created.insert(JsonMember(r.body, "task_id").value_or(""));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      EnrolledWorker me = EnrollWorker(api, {"cpu", "sha256_batch"});
      while (!stop.load()) {
        HttpResponse r = api.get("/v1/worker/tasks/claim", me.token);
        if (r.status == 204) continue;
        if (r.status != 200) {
          note("claim " + std::to_string(r.status) + " " + r.body);
          continue;
        }
        const std::string task = JsonMember(r.body, "task_id").value_or("");
        const std::string lease = JsonMember(r.body, "lease_token").value_or("");
        const std::string payload = JsonMember(r.body, "payload").value_or("");
        const std::string input = JsonMember(payload, "input").value_or("");
        char digest[64];
        sha256_chain_hex(input, 1, digest);
        HttpResponse s = api.post(
            "/v1/worker/tasks/" + task + "/result",
            R"({"lease_token":")" + lease + R"(","result":")" + std::string(digest, 64) + "\"}",
            me.token);
        if (s.status != 200) {
          note("result " + std::to_string(s.status) + " " + s.body);
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        accepted.insert(task);
      }
    });
  }

  // Until the pruner has deleted tasks that the workers finished meanwhile.
  auto finishedAndGone = [&] {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(mu);
      ids.assign(accepted.begin(), accepted.end());
    }
    if (ids.size() < 20) return false;
    std::string list = "{";
    for (const std::string& id : ids) list += (list.size() > 1 ? "," : "") + id;
    list += "}";
    const std::string left =
        *db.scalar("SELECT count(*) FROM tasks WHERE id = ANY($1::uuid[])", {list});
    return std::stoul(left) + 20 <= ids.size();
  };
  const bool pruned = PollUntil(finishedAndGone, 90s, 200ms);
  stop.store(true);
  creator.join();
  for (std::thread& t : workers) t.join();
  ASSERT_TRUE(pruned) << c.stderr_text();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size()
                                  << " unexpected answers, first: " << unexpected.front();

  // Every task that is gone had been finished; every task not finished is
  // still there with its history.
  std::set<std::string> present;
  db::Result r = db.exec("SELECT id::text, status::text FROM tasks");
  for (int i = 0; i < r.rows(); ++i) {
    present.insert(std::string(r.get(i, 0)));
    if (r.get(i, 1) != "succeeded") {
      EXPECT_EQ(accepted.count(std::string(r.get(i, 0))), 0u) << r.get(i, 0);
    }
  }
  size_t gone = 0;
  for (const std::string& id : created) {
    if (present.count(id)) continue;
    ++gone;
    EXPECT_EQ(accepted.count(id), 1u) << id << " is gone but was never finished";
  }
  EXPECT_GT(gone, 0u);
  EXPECT_EQ(*db.scalar("SELECT count(*) FROM tasks t WHERE NOT EXISTS "
                       "(SELECT 1 FROM task_events e WHERE e.task_id = t.id "
                       " AND e.event_type = 'created')"),
            "0");

  // Once the last finished tasks have expired and gone, the counter has
  // counted each of them once.
  ASSERT_TRUE(PollUntil(
      [&] { return *db.scalar("SELECT count(*) FROM tasks WHERE status = 'succeeded'") == "0"; },
      60s, 200ms));
  HttpResponse m = api.get("/metrics", CoordinatorProcess::kApiToken);
  EXPECT_NE(m.body.find("vorn_tasks_pruned_total{status=\"succeeded\"} " +
                        std::to_string(accepted.size()) + "\n"),
            std::string::npos)
      << accepted.size() << "\n"
      << m.body;
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
}  // namespace vorn::test
