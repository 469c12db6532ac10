// A test fixture with a fresh database, a running coordinator on it and
// shorthands for the API calls that the worker and operator tests share.
#ifndef VORN_TESTS_COORDINATOR_API_FIXTURE_H_
#define VORN_TESTS_COORDINATOR_API_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "harness/test_support.h"

namespace vorn::test {

class ApiTest : public ::testing::Test {
 protected:
  // Starts (or restarts) the coordinator on this test's database.
  void Start(std::map<std::string, std::string> extra = {}) {
    ASSERT_TRUE(coordinator.start_for(db, std::move(extra))) << coordinator.stderr_text();
    api = std::make_unique<HttpClient>(coordinator.port());
  }
  void SetUp() override { Start(); }

  static constexpr const char* kApi = CoordinatorProcess::kApiToken;

  HttpResponse PostTask(const std::string& body) { return api->post("/v1/tasks", body, kApi); }
  // A "sha256_batch" task; `extra` is spliced into the object (",\"priority\":5").
  std::string NewShaTask(const std::string& input = "abc", int iterations = 1,
                         const std::string& extra = {}) {
    HttpResponse r =
        PostTask(R"({"kind":"sha256_batch","payload":{"input":")" + input + R"(","iterations":)" +
                 std::to_string(iterations) + "}" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return JsonMember(r.body, "task_id").value_or("");
  }
  EnrolledWorker Enroll(const std::vector<std::string>& caps = {"cpu", "sha256_batch"}) {
    return EnrollWorker(*api, caps);
  }
  HttpResponse Claim(const EnrolledWorker& w) {
    return api->get("/v1/worker/tasks/claim", w.token);
  }
  // A claim that must hand `w` a task: its id and lease token.
  struct Claimed {
    std::string task;
    std::string lease;
  };
  Claimed ClaimOne(const EnrolledWorker& w) {
    HttpResponse r = Claim(w);
    EXPECT_EQ(r.status, 200) << r.body;
    return {JsonMember(r.body, "task_id").value_or(""),
            JsonMember(r.body, "lease_token").value_or("")};
  }
  HttpResponse Renew(const EnrolledWorker& w, const std::string& task, const std::string& lease) {
    return api->post("/v1/worker/tasks/" + task + "/lease", R"({"lease_token":")" + lease + "\"}",
                     w.token);
  }
  HttpResponse Submit(const EnrolledWorker& w, const std::string& task, const std::string& lease,
                      const std::string& result_json) {
    return api->post("/v1/worker/tasks/" + task + "/result",
                     R"({"lease_token":")" + lease + R"(","result":)" + result_json + "}", w.token);
  }

  TestDatabase db;
  CoordinatorProcess coordinator;
  std::unique_ptr<HttpClient> api;
};

// The error body for `message`, as every error reply reads.
inline std::string ErrorBody(const std::string& message) {
  return "{\"error\":\"" + message + "\"}\n";
}

// SQL that makes one step of a transaction fail: a trigger raising on `op` of
// `table`, at once or, with `at_commit`, only when the transaction commits.
inline std::string FailOn(const std::string& op, const std::string& table, bool at_commit = false) {
  return "CREATE OR REPLACE FUNCTION injected_failure() RETURNS trigger LANGUAGE plpgsql AS "
         "$$BEGIN RAISE EXCEPTION 'injected failure'; END$$; " +
         std::string(at_commit ? "CREATE CONSTRAINT TRIGGER injected AFTER "
                               : "CREATE TRIGGER injected BEFORE ") +
         op + " ON " + table + (at_commit ? " DEFERRABLE INITIALLY DEFERRED" : "") +
         " FOR EACH ROW EXECUTE FUNCTION injected_failure()";
}

}  // namespace vorn::test

#endif  // VORN_TESTS_COORDINATOR_API_FIXTURE_H_
