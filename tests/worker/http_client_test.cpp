// The HTTP client against a small scripted server: what goes on the wire,
// the 5-second limit, redirects and connection reuse.
#include "http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent.h"
#include "identity.h"

namespace vorn::worker {
namespace {

using namespace std::chrono_literals;

// Answers every request on 127.0.0.1 with a canned reply, after `delay`;
// keeps connections open and records what arrives.
class ScriptedServer {
 public:
  struct Captured {
    std::string head;  // request line and headers
    std::string body;
  };

  explicit ScriptedServer(std::string reply, std::chrono::milliseconds delay = 0ms)
      : reply_(std::move(reply)), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(sessions_mu_);
    for (int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : sessions_) t.join();
    for (int fd : session_fds_) ::close(fd);
  }

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::vector<Captured> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> lock(sessions_mu_);
      session_fds_.push_back(fd);
      sessions_.emplace_back([this, fd] { session(fd); });
    }
  }
  void session(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Captured c;
      c.head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      size_t length = 0;
      if (size_t at = c.head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(c.head.substr(at + 16));
      }
      while (buffer.size() < length) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      c.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(c);
      }
      std::this_thread::sleep_for(delay_);
      if (::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::string reply_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Captured> requests_;
  std::mutex sessions_mu_;
  std::vector<int> session_fds_;
  std::vector<std::thread> sessions_;
};

// The scripted server is on loopback; keep any proxy of the machine out.
[[maybe_unused]] const bool kNoProxies = [] {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  return true;
}();

const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

std::unique_ptr<HttpClient> client() {
  auto c = HttpClient::create();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(HttpClient, HeartbeatAndClaimOnTheWireReuseOneConnection) {
  ScriptedServer server(kNoContent);
  auto http = client();
  Identity id{"w", "worker-token"};
  ASSERT_TRUE(heartbeat(*http, server.url(), id).ok());
  Result<std::optional<Task>> none = claim_task(*http, server.url(), id);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].head.rfind("POST /v1/workers/heartbeat HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Authorization: Bearer worker-token\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Content-Type"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].head.rfind("GET /v1/worker/tasks/claim HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, RedirectIsTheFinalReply) {
  ScriptedServer server(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nhi");
  auto http = client();
  Identity id{"w", "t"};
  EXPECT_TRUE(heartbeat(*http, server.url(), id).ok());
  Result<std::optional<Task>> claim = claim_task(*http, server.url(), id);
  ASSERT_FALSE(claim.ok());  // "hi" is decoded as a task and fails
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, StatusErrorsNameStatusAndUrl) {
  ScriptedServer server(
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 26\r\n\r\n{\"error\":\"unauthorized\"}\n\n");
  auto http = client();
  Status s = heartbeat(*http, server.url(), {"w", "t"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "HTTP status client error (401 Unauthorized) for url (" +
                                   server.url("/v1/workers/heartbeat") + ")");
  EXPECT_EQ(status_error(500, "u").message,
            "HTTP status server error (500 Internal Server Error) for url (u)");
}

TEST(HttpClient, SlowReplyTimesOutAfterFiveSeconds) {
  ScriptedServer server(kNoContent, 6000ms);
  auto http = client();
  const auto start = std::chrono::steady_clock::now();
  Status s = heartbeat(*http, server.url(), {"w", "t"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("error sending request for url ("), std::string::npos);
  EXPECT_NE(s.error().message.find("timed out"), std::string::npos) << s.error().message;
  EXPECT_GE(took, 4900ms);
}

TEST(HttpClient, RefusedConnectionAndBadHeaderValues) {
  auto http = client();
  Status refused = heartbeat(*http, "http://127.0.0.1:1", {"w", "t"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind(
                "error sending request for url (http://127.0.0.1:1/v1/workers/heartbeat): ", 0),
            0u)
      << refused.error().message;

  ScriptedServer server(kNoContent);
  Status injected = heartbeat(*http, server.url(), {"w", "t\r\nX-Evil: 1"});
  ASSERT_FALSE(injected.ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Enrolment, RequestOnTheWireAndIdentitySaved) {
  const std::string reply_body =
      R"({"status":"registered","token":"abc_-DEF","worker_id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})";
  ScriptedServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body);
  char tmpl[] = "/tmp/vorn-enrol-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Args args;
  args.identity_file = dir + "/new/id.json";
  args.enrollment_token = "enrol-secret";
  args.name = "rig-1";
  auto http = client();
  testing::internal::CaptureStdout();
  Result<Identity> id = load_or_register(*http, server.url(), args, Hardware{}, {"cpu"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "New VORN worker registered\n");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(id->worker_id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(id->token, "abc_-DEF");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.rfind("POST /v1/workers/register HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].head.find("X-Enrollment-Token: enrol-secret\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);
  EXPECT_EQ(reqs[0].body, registration_body(args, Hardware{}, {"cpu"}));
  EXPECT_TRUE(std::filesystem::exists(args.identity_file));
  std::filesystem::remove_all(dir);
}

TEST(Enrolment, RefusalNamesStatusAndWritesNothing) {
  ScriptedServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  char tmpl[] = "/tmp/vorn-enrol-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Args args;
  args.identity_file = dir + "/id.json";
  args.enrollment_token = "wrong";
  auto http = client();
  Result<Identity> id = load_or_register(*http, server.url() + "", args, Hardware{}, {"cpu"});
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message.find("401"), std::string::npos);
  EXPECT_NE(id.error().message.find(server.url("/v1/workers/register")), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(args.identity_file));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::worker
