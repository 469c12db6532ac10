// Redis helpers for tests: a channel subscriber and a private server.
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "harness/test_support.h"
#include "redis/redis_client.h"

extern char** environ;

namespace vorn::test {

RedisSubscriber::RedisSubscriber(const std::string& addr, const std::string& channel) {
  std::string host;
  int port = 0;
  if (!redis::SplitHostPort(addr, &host, &port)) return;
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr || c->err) {
    if (c) redisFree(c);
    return;
  }
  auto* reply =
      static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
  // The confirmation arrives before any message of the channel.
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return;
  }
  freeReplyObject(reply);
  ctx_ = c;
  ok_ = true;
  reader_ = std::thread([this] { reader_loop(); });
}

RedisSubscriber::~RedisSubscriber() {
  auto* c = static_cast<redisContext*>(ctx_);
  if (c) shutdown(c->fd, SHUT_RDWR);  // ends the blocking read
  if (reader_.joinable()) reader_.join();
  if (c) redisFree(c);
}

void RedisSubscriber::reader_loop() {
  auto* c = static_cast<redisContext*>(ctx_);
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) break;
    auto* reply = static_cast<redisReply*>(raw);
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
        reply->element[0]->type == REDIS_REPLY_STRING &&
        std::strcmp(reply->element[0]->str, "message") == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.emplace_back(reply->element[2]->str, reply->element[2]->len);
      cv_.notify_all();
    }
    freeReplyObject(reply);
  }
}

std::optional<std::string> RedisSubscriber::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::vector<std::string> RedisSubscriber::drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto m = next(quiet)) out.push_back(std::move(*m));
  return out;
}

RedisServer::RedisServer(int fixed_port, const std::string& password) {
  std::string binary = Harness().redis_server.empty() ? "redis-server" : Harness().redis_server;
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = fixed_port != 0 ? fixed_port : FreePort();
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {
        binary,         "--port", port,        "--bind", "127.0.0.1",   "--save", "",
        "--appendonly", "no",     "--logfile", "",       "--daemonize", "no"};
    if (!password.empty()) {
      args.push_back("--requirepass");
      args.push_back(password);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) continue;
    // Ready once it answers PING.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      timeval tv{1, 0};
      redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
      bool up = c && !c->err;
      if (c) redisFree(c);
      if (up) {
        pid_ = pid;
        break;
      }
      usleep(10 * 1000);
    }
    if (pid_ < 0 && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

RedisServer::~RedisServer() {
  stop();
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SilentServer::SilentServer() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  for (int c : connections_) close(c);
}

int SilentServer::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(connections_.size());
}

void SilentServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(c);
  }
}

}  // namespace vorn::test
