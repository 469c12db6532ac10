// Starting and stopping the real coordinator binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "harness/test_support.h"

extern char** environ;

namespace vorn::test {

namespace {

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int PortOf(const std::string& listen_addr) {
  size_t colon = listen_addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(listen_addr.c_str() + colon + 1);
}

int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CoordinatorProcess::~CoordinatorProcess() {
  stop();
  if (::testing::Test::HasFailure()) {
    std::string text = stderr_text();
    if (!text.empty()) std::fprintf(stderr, "--- coordinator stderr ---\n%s---\n", text.c_str());
  }
}

bool CoordinatorProcess::start(const Options& options) {
  stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stderr_.clear();
  }
  exit_status_ = -1;
  std::string binary = CoordinatorBinary();
  if (binary.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    stderr_ = "no coordinator binary configured\n";
    return false;
  }

  std::set<std::string> drop(options.unset.begin(), options.unset.end());
  for (const auto& [k, v] : options.env) drop.insert(k);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!drop.count(name)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  auto listen = options.env.find("LISTEN_ADDR");
  port_ = listen != options.env.end() ? PortOf(listen->second) : 0;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv = {binary.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::lock_guard<std::mutex> lock(mu_);
    stderr_ = std::string("spawn failed: ") + std::strerror(rc) + "\n";
    return false;
  }
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { reader_loop(fd); });

  if (!options.wait_listening) return true;
  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  if (!wait_for_stderr("VORN coordinator listening on", options.start_timeout)) return false;
  // The line comes just before the socket is bound.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    if (port_ == 0 || CanConnect(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool CoordinatorProcess::start_for(const TestDatabase& db,
                                   std::map<std::string, std::string> extra) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Options o;
    o.env["DATABASE_URL"] = db.url();
    o.env["VORN_API_TOKEN"] = kApiToken;
    o.env["VORN_ENROLLMENT_TOKEN"] = kEnrollmentToken;
    o.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    for (auto& [k, v] : extra) o.env[k] = v;
    for (const char* name : {"REDIS_ADDR", "REDIS_PASSWORD", "VORN_LEASE_SECONDS"}) {
      if (!o.env.count(name)) o.unset.push_back(name);
    }
    if (start(o)) return true;
    if (stderr_text().find("in use") == std::string::npos) return false;
  }
  return false;
}

void CoordinatorProcess::reader_loop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    stderr_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

std::string CoordinatorProcess::stderr_text() {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

bool CoordinatorProcess::wait_for_stderr(const std::string& text,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (stderr_.find(text) == std::string::npos) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return stderr_.find(text) != std::string::npos;
    }
  }
  return true;
}

bool CoordinatorProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = DecodeWaitStatus(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void CoordinatorProcess::send_signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int CoordinatorProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_status_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

int CoordinatorProcess::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ > 0) kill(pid_, sig);
  if (pid_ <= 0 && !reader_.joinable()) return exit_status_;
  return wait_exit(timeout);
}

}  // namespace vorn::test
