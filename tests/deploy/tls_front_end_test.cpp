// The deployment road: nginx from deploy/nginx/ terminating TLS in front of
// two coordinators on one database, with real workers enrolling and working
// over https://localhost, one coordinator killed mid-run, the coordinator's
// body limit and the per-address limit seen through the front end, and what
// the worker refuses.
#include <signal.h>
#include <sys/stat.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "harness/test_support.h"
#include "support/socket_stats.h"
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
    return PollUntil([&] { return std::stoi(scalar(succeeded)) >= at_least; }, timeout,
                     std::chrono::milliseconds(50));
  };
  ASSERT_TRUE(wait_succeeded(3, std::chrono::seconds(60)));
  // Both coordinators have served the workers through the front end.
  for (CoordinatorProcess& c : coordinators_) {
    EXPECT_NE(c.stderr_text().find(" worker="), std::string::npos) << c.stderr_text();
  }
  // Stopped first, so that requests are caught inside it when it dies: their
  // replies never come, and whatever they did must not be lost or repeated.
  coordinators_[0].send_signal(SIGSTOP);
  // Until a request has come in that it will never read (the renewals and
  // results of the running chains; the run goes on without, should none).
  PollUntil(
      [&] {
        std::optional<long long> unread = UnreadBytesAt(coordinators_[0].port());
        return unread && *unread > 0;
      },
      std::chrono::seconds(10));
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

// Uploads of `size` bytes that send their header and `first` bytes of body
// at once, and then a byte now and then, as a client that holds requests open
// on purpose would: each keeps its request in progress at nginx for as long
// as it runs.
class TricklingUploads {
 public:
  TricklingUploads(const std::string& url, const std::string& ca_file, int count,
                   curl_off_t size = 1000, size_t first = 0)
      : multi_(curl_multi_init()), allowance_(count, first) {
    headers_ = curl_slist_append(headers_, kBearer);
    headers_ = curl_slist_append(headers_, "Expect:");
    for (int i = 0; i < count; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
      // One connection each, as separate clients would have.
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(
          easy, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* user) -> size_t {
            size_t& left = *static_cast<size_t*>(user);
            if (left == 0) return CURL_READFUNC_PAUSE;
            const size_t give = std::min(left, size * n);
            std::memset(buf, ' ', give);
            left -= give;
            return give;
          });
      curl_easy_setopt(easy, CURLOPT_READDATA, &allowance_[i]);
      curl_easy_setopt(
          easy, CURLOPT_WRITEFUNCTION,
          +[](char*, size_t size, size_t n, void*) { return size * n; });
      curl_multi_add_handle(multi_, easy);
      easies_.push_back(easy);
    }
  }
  ~TricklingUploads() {
    for (CURL* easy : easies_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  TricklingUploads(const TricklingUploads&) = delete;
  TricklingUploads& operator=(const TricklingUploads&) = delete;

  // Moves the transfers on for `d`; every 5 s each sends one more byte, well
  // within nginx's 15 s between two reads of a body.
  void run_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= next_byte_) {
        next_byte_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (size_t i = 0; i < easies_.size(); ++i) {
          allowance_[i] += 1;
          curl_easy_pause(easies_[i], CURLPAUSE_CONT);
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
  }
  // Transfers that ended (nginx answered or closed), which none should.
  int ended() {
    int ended = 0;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) ++ended;
    }
    return ended;
  }

 private:
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  std::vector<CURL*> easies_;
  std::vector<size_t> allowance_;  // bytes each may send; sized once, pointers handed out
  std::chrono::steady_clock::time_point next_byte_{};
};

TEST_F(TlsFrontEnd, OneAddressCannotHoldEveryRequest) {
  constexpr int kPerAddress = 128;  // limit_conn in the site file
  const std::string health = front_->url() + "/healthz";
  ASSERT_EQ(Fetch("GET", health, pki_.ca()).status, 200);
  {
    TricklingUploads uploads(front_->url() + "/v1/tasks", pki_.ca(), kPerAddress);
    // Once nginx has all their headers, 127.0.0.1 is at its limit.
    FetchResult same;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      uploads.run_for(std::chrono::milliseconds(200));
      same = Fetch("GET", health, pki_.ca());
      if (same.status != 200) break;
    }
    EXPECT_EQ(same.status, 429) << same.body;
    // Another address is served all the while.
    FetchResult other = Fetch("GET", health, pki_.ca(), {}, {}, "127.0.0.2");
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(uploads.ended(), 0);
  }
  // With the uploads gone the address is served again.
  FetchResult again;
  PollUntil(
      [&] {
        again = Fetch("GET", health, pki_.ca());
        return again.status == 200;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks"), "0");
}

// Sizes of the request-body temporary files that nginx holds open under
// `dir`: it deletes them as it makes them, so only its descriptors show them.
std::vector<off_t> BodyTempFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string prefix = dir + "/nginx/tmp/body/";
  std::vector<off_t> sizes;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      struct stat st;
      if (!link_ec && target.rfind(prefix, 0) == 0 && ::stat(fd->path().c_str(), &st) == 0) {
        sizes.push_back(st.st_size);
      }
    }
  }
  return sizes;
}

TEST_F(TlsFrontEnd, StalledBodiesWaitOnDiskNotInMemory) {
  // Uploads that stop halfway: what nginx has of each beyond its 16 KiB
  // buffer must be in a temporary file, not in memory.
  constexpr int kUploads = 8;
  constexpr size_t kSent = 256 << 10;
  constexpr off_t kInFile = kSent - (16 << 10);
  TricklingUploads uploads(front_->url() + "/v1/tasks", pki_.ca(), kUploads, 2 * kSent, kSent);
  int in_files = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (in_files < kUploads && std::chrono::steady_clock::now() < deadline) {
    uploads.run_for(std::chrono::milliseconds(200));
    const std::vector<off_t> files = BodyTempFiles(dir_.path());
    in_files = static_cast<int>(
        std::count_if(files.begin(), files.end(), [](off_t size) { return size >= kInFile; }));
  }
  EXPECT_EQ(in_files, kUploads);
  EXPECT_EQ(uploads.ended(), 0);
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
