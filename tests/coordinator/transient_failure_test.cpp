// A database that fails for a moment is no verdict: the worker routes answer
// 500 with their own message when a statement could not run, and keep 409
// (lease gone) and 401 (unknown token) for what the database did answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "support/sync.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

class TransientFailureTest : public ApiTest {
 protected:
  HttpResponse Release(const EnrolledWorker& w, const std::string& task, const std::string& lease) {
    return api->post("/v1/worker/tasks/" + task + "/release", R"({"lease_token":")" + lease + "\"}",
                     w.token);
  }
  std::string TaskState() {
    return db.scalar("SELECT concat_ws('|', status, attempts, lease_token IS NOT NULL) FROM tasks")
        .value_or("");
  }
};

// The renewal and the release of a live lease whose statement fails, by an
// error in the statement or by the 3 s lock time-out behind a session that
// holds the task's row: 500, and the lease lives on.
TEST_F(TransientFailureTest, FailedRenewalOrReleaseLeavesTheLeaseLive) {
  EnrolledWorker w = Enroll();
  const std::string id = NewShaTask();
  auto [task, lease] = ClaimOne(w);
  ASSERT_EQ(task, id);

  struct Fault {
    std::string what;
    std::string begin;  // run on a session of the test's own, in a transaction
  };
  const Fault faults[] = {
      {"statement error", FailOn("UPDATE", "tasks")},
      {"lock time-out", "SELECT 1 FROM tasks FOR UPDATE"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    db::Status status;
    std::unique_ptr<db::Connection> holder = db::Connection::Open(db.url(), &status);
    ASSERT_TRUE(holder) << status.message();
    ASSERT_TRUE(holder->exec_script("BEGIN; " + f.begin).ok());
    if (f.what == "statement error") {
      ASSERT_TRUE(holder->exec_script("COMMIT").ok());
    }

    HttpResponse released;
    std::thread other([&] { released = Release(w, id, lease); });
    HttpResponse renewed = Renew(w, id, lease);
    other.join();
    EXPECT_EQ(renewed.status, 500);
    EXPECT_EQ(renewed.body, ErrorBody("lease renewal failed"));
    EXPECT_EQ(released.status, 500);
    EXPECT_EQ(released.body, ErrorBody("lease release failed"));

    if (f.what == "statement error") {
      db.exec("DROP TRIGGER injected ON tasks");
    } else {
      ASSERT_TRUE(holder->exec_script("ROLLBACK").ok());
    }
    EXPECT_EQ(TaskState(), "running|1|t");
    HttpResponse again = Renew(w, id, lease);
    EXPECT_EQ(again.status, 200) << again.body;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events WHERE event_type = 'released'"), "0");

  // A lease that is gone is still refused as such.
  ASSERT_EQ(Release(w, id, lease).status, 200);
  for (const HttpResponse& r : {Renew(w, id, lease), Release(w, id, lease)}) {
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, ErrorBody("lease expired or invalid"));
  }
}

// Every worker route while the coordinator cannot reach its database (its
// connections cut, no new ones allowed): the token lookup cannot run, which
// is no reason to call the token invalid.
TEST_F(TransientFailureTest, TokenLookupThatCannotRunIsNoInvalidToken) {
  EnrolledWorker w = Enroll();
  const std::string id = NewShaTask();
  auto [task, lease] = ClaimOne(w);
  ASSERT_EQ(task, id);
  const std::string lease_body = R"({"lease_token":")" + lease + "\"}";
  const std::string result_body = R"({"lease_token":")" + lease + R"(","result":{"digest":"0"}})";

  db::Status status;
  auto admin = db::Connection::Open(Harness().pg_admin_url, &status);
  ASSERT_TRUE(admin) << status.message();
  const std::string own = db.scalar("SELECT pg_backend_pid()").value_or("0");
  ASSERT_TRUE(admin->exec_script("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS false").ok());
  ASSERT_TRUE(
      admin
          ->exec_script("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                        db.name() + "' AND pid <> " + own)
          .ok());

  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::string tasks = "/v1/worker/tasks/" + id;
  const Case cases[] = {
      {"POST", "/v1/workers/heartbeat", ""},
      {"GET", "/v1/worker/tasks/claim", ""},
      {"GET", "/v1/worker/tasks/claim?wait=5", ""},
      {"GET", "/v1/worker/tasks/claim?wait=abc", ""},  // refused before any database work
      {"POST", tasks + "/lease", lease_body},
      {"POST", tasks + "/release", lease_body},
      {"POST", tasks + "/result", result_body},
      {"POST", tasks + "/result", "{}"},  // refused before any database work
  };
  for (const Case& c : cases) {
    HttpResponse r =
        c.method == "GET" ? api->get(c.target, w.token) : api->post(c.target, c.body, w.token);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
    EXPECT_EQ(r.body, ErrorBody("worker authentication failed")) << c.method << " " << c.target;
  }

  ASSERT_TRUE(admin->exec_script("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS true").ok());
  EXPECT_EQ(api->post("/v1/workers/heartbeat", "", w.token).status, 200);
  HttpResponse unknown = api->post("/v1/workers/heartbeat", "", "not-a-worker");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, ErrorBody("invalid worker token"));
  EXPECT_EQ(TaskState(), "running|1|t");
  EXPECT_EQ(Renew(w, id, lease).status, 200);
}

}  // namespace
}  // namespace vorn::test
