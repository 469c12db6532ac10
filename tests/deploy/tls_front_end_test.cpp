// The deployment road: nginx from deploy/nginx/ terminating TLS in front of
// two coordinators on one database, with real workers enrolling and working
// over https://localhost, one coordinator killed mid-run, the coordinator's
// body limit seen through the front end, and what the worker refuses.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "harness/test_support.h"
#include "worker_process.h"

namespace vorn::test {
namespace {

using worker::test::RunWorker;
using worker::test::WorkerProcess;

constexpr const char* kBearer = "Authorization: Bearer test-api-token";

class TlsFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    // A short lease, so that the task of a request lost with a coordinator
    // comes back within seconds.
    for (CoordinatorProcess& c : coordinators_) {
      ASSERT_TRUE(c.start_for(db_, {{"VORN_LEASE_SECONDS", "10"}, {"VORN_ACCESS_LOG", "1"}}))
          << c.stderr_text();
    }
    front_ = std::make_unique<NginxFrontEnd>(
        dir_, pki_, std::vector<int>{coordinators_[0].port(), coordinators_[1].port()});
    ASSERT_TRUE(front_->ok()) << front_->error();
  }

  FetchResult post(const std::string& path, const std::string& body,
                   std::vector<std::string> headers = {kBearer}) {
    return Fetch("POST", front_->url() + path, pki_.ca(), body, headers);
  }

  WorkerProcess::Options worker_options(const std::string& name) {
    WorkerProcess::Options o;
    o.args = {"--coordinator",   front_->url(),           "--name",       name,
              "--identity-file", dir_ / (name + ".json"), "--gpu-worker", dir_ / "no-gpu-runner"};
    o.env = {{"SSL_CERT_FILE", pki_.ca()},
             {"VORN_ENROLLMENT_TOKEN", CoordinatorProcess::kEnrollmentToken}};
    // The machine's own trust settings must not decide the outcome.
    o.unset = {"CURL_CA_BUNDLE", "SSL_CERT_DIR"};
    return o;
  }

  std::string scalar(const std::string& sql) { return db_.scalar(sql).value_or("NULL"); }

  TestDatabase db_;
  CoordinatorProcess coordinators_[2];
  DeployDir dir_;
  TestPki pki_{dir_};
  std::unique_ptr<NginxFrontEnd> front_;
};

TEST_F(TlsFrontEnd, WorkersFinishEveryTaskOnceWhileACoordinatorDies) {
  // Chains long enough that the run is still going when a coordinator dies.
  auto task_body = [](int i) {
    if (i % 3 != 0) {
      return R"({"kind":"sha256_batch","payload":{"input":"tls-)" + std::to_string(i) +
             R"(","iterations":500000}})";
    }
    return R"({"kind":"vector_add_f32","required_device":")" +
           std::string(i % 2 == 0 ? "cpu" : "either") + R"(","payload":{"a":[)" +
           std::to_string(i) + R"(,1.5],"b":[2,-0.25]}})";
  };
  int created = 0;
  auto create_tasks = [&](int n) {
    for (int end = created + n; created < end; ++created) {
      FetchResult r =
          post("/v1/tasks", task_body(created), {kBearer, "Content-Type: application/json"});
      ASSERT_EQ(r.status, 201) << r.body;
    }
  };
  create_tasks(16);

  WorkerProcess workers[2];
  for (int i = 0; i < 2; ++i) {
    WorkerProcess::Options o = worker_options("tls-worker-" + std::to_string(i));
    if (i == 1) {
      // curl's name for the trust store works as well as OpenSSL's.
      o.env.erase("SSL_CERT_FILE");
      o.env["CURL_CA_BUNDLE"] = pki_.ca();
      o.unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    }
    ASSERT_TRUE(workers[i].start(o));
  }
  for (WorkerProcess& w : workers) {
    ASSERT_TRUE(w.wait_out("New VORN worker registered")) << w.out() << w.err();
    ASSERT_TRUE(w.wait_out("Connected to VORN")) << w.err();
  }

  const std::string succeeded = "SELECT count(*) FROM tasks WHERE status = 'succeeded'";
  auto wait_succeeded = [&](int at_least, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::stoi(scalar(succeeded)) < at_least) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  ASSERT_TRUE(wait_succeeded(3, std::chrono::seconds(60)));
  // Both coordinators have served the workers through the front end.
  for (CoordinatorProcess& c : coordinators_) {
    EXPECT_NE(c.stderr_text().find(" worker="), std::string::npos) << c.stderr_text();
  }
  // Stopped first, so that requests are caught inside it when it dies: their
  // replies never come, and whatever they did must not be lost or repeated.
  coordinators_[0].send_signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(coordinators_[0].stop(SIGKILL), 128 + SIGKILL);
  // New work reaches the survivor too.
  create_tasks(4);

  ASSERT_TRUE(wait_succeeded(created, std::chrono::seconds(120)))
      << scalar(succeeded) << " succeeded\n"
      << workers[0].err() << workers[1].err();

  // Nothing lost, nothing done twice, nobody enrolled twice.
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks"), std::to_string(created));
  EXPECT_EQ(scalar("SELECT count(*) FROM workers"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks t WHERE (SELECT count(*) FROM task_attempts a"
                   " WHERE a.task_id = t.id AND a.status = 'succeeded') <> 1"),
            "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks t WHERE (SELECT count(*) FROM task_events e"
                   " WHERE e.task_id = t.id AND e.event_type = 'succeeded') <> 1"),
            "0");
  EXPECT_EQ(scalar("SELECT sum(tasks_completed) FROM workers"), std::to_string(created));
  for (WorkerProcess& w : workers) EXPECT_NE(w.out().find("Task verified: "), std::string::npos);
}

TEST_F(TlsFrontEnd, TheCoordinatorDecidesTheBodyLimit) {
  const std::string task = R"({"kind":"sha256_batch","payload":{"input":"x","iterations":1}})";
  const std::string exactly_1mib = task + std::string((1 << 20) - task.size(), ' ');
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string reply;  // "" when the reply is nginx's own
  } cases[] = {
      {"1 MiB reaches the coordinator whole", exactly_1mib, 201, ""},
      {"one byte more is the coordinator's refusal", exactly_1mib + " ", 400,
       "{\"error\":\"invalid request\"}\n"},
      {"far beyond is stopped by nginx", std::string(3 << 20, ' '), 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchResult r = post("/v1/tasks", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(r.headers["content-type"], "application/json");
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks"), "1");

  FetchResult health = Fetch("GET", front_->url() + "/healthz", pki_.ca());
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"service\":\"vorn-coordinator\",\"status\":\"ok\"}\n");
  // Plain HTTP only points browsers at the TLS address.
  FetchResult plain = Fetch(
      "GET", "http://localhost:" + std::to_string(front_->http_port()) + "/healthz", pki_.ca());
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.headers["location"].rfind("https://localhost", 0), 0u)
      << plain.headers["location"];
}

TEST_F(TlsFrontEnd, WorkerRefusesWhatItCannotTrust) {
  const std::string port = std::to_string(front_->https_port());
  struct Case {
    std::string name;
    std::string url;
    std::string ca_file;  // SSL_CERT_FILE; "" leaves only the system's roots
    std::string error;
  } cases[] = {
      {"a private CA that is not named", front_->url(), "", "SSL certificate problem"},
      {"another CA", front_->url(), pki_.other_ca(), "SSL certificate problem"},
      {"a name the certificate does not carry", "https://127.0.0.1:" + port, pki_.ca(),
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"plain HTTP outside loopback",
       "http://vorn.example.org:" + std::to_string(front_->http_port()), pki_.ca(),
       "Error: Coordinator requires HTTPS outside loopback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess::Options o = worker_options("refusing");
    o.args[1] = c.url;
    if (c.ca_file.empty()) {
      o.unset.push_back("SSL_CERT_FILE");
    } else {
      o.env["SSL_CERT_FILE"] = c.ca_file;
    }
    worker::test::Finished f = RunWorker(o);
    EXPECT_EQ(f.status, 1) << f.out << f.err;
    EXPECT_NE(f.err.find(c.error), std::string::npos) << f.err;
    struct stat st;
    EXPECT_NE(::stat((dir_ / "refusing.json").c_str(), &st), 0) << "identity written";
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM workers"), "0");
}

}  // namespace
}  // namespace vorn::test
