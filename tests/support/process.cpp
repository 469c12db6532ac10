#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace vorn::test {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> ChildEnvironment(const ChildProcess::Options& options) {
  std::set<std::string> drop(options.unset.begin(), options.unset.end());
  for (const auto& [name, value] : options.env) drop.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!drop.count(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
  return out;
}

int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Closes both ends of the pipes it holds unless released.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void Redirect(posix_spawn_file_actions_t* actions, int fd, ChildProcess::Output output,
              int pipe_end, const std::string& file) {
  switch (output) {
    case ChildProcess::Output::kInherit:
      break;
    case ChildProcess::Output::kCapture:
      posix_spawn_file_actions_adddup2(actions, pipe_end, fd);
      break;
    case ChildProcess::Output::kDevNull:
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0);
      break;
    case ChildProcess::Output::kFile:
      posix_spawn_file_actions_addopen(actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
      break;
  }
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
  join_readers();
}

bool ChildProcess::start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (pid_ > 0 || options.argv.empty()) return fail("already running or no program given");
  join_readers();
  {
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    err_.clear();
  }
  status_ = -1;

  Pipes pipes;
  if ((options.out == Output::kCapture && ::pipe2(pipes.out, O_CLOEXEC) != 0) ||
      (options.err == Output::kCapture && ::pipe2(pipes.err, O_CLOEXEC) != 0)) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Redirect(&actions, 1, options.out, pipes.out[1], options.out_file);
  if (options.err == Output::kFile && options.out == Output::kFile &&
      options.err_file == options.out_file) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    Redirect(&actions, 2, options.err, pipes.err[1], options.err_file);
  }

  std::vector<std::string> argv_s = options.argv;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = ChildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("spawn of " + options.argv[0] + " failed: " + std::strerror(rc));
  pid_ = pid;
  if (options.out == Output::kCapture) {
    out_reader_ = std::thread([this, fd = pipes.out[0]] { read_loop(fd, &out_); });
    pipes.out[0] = -1;
  }
  if (options.err == Output::kCapture) {
    err_reader_ = std::thread([this, fd = pipes.err[0]] { read_loop(fd, &err_); });
    pipes.err[0] = -1;
  }
  return true;
}

void ChildProcess::read_loop(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void ChildProcess::reap(int raw_status) {
  pid_ = -1;
  status_ = DecodeWaitStatus(raw_status);
}

void ChildProcess::join_readers() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return r == 0;
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  join_readers();
  return status_;
}

int ChildProcess::stop(int sig, std::chrono::milliseconds timeout) {
  send_signal(sig);
  return wait_exit(timeout);
}

int ChildProcess::kill() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reap(status);
  return status_;
}

void ChildProcess::send_signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ChildProcess::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool ChildProcess::wait_for(const std::string* sink, const std::string& text,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sink->find(text) != std::string::npos; });
}

bool ChildProcess::wait_out(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&out_, text, timeout);
}

bool ChildProcess::wait_err(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&err_, text, timeout);
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& log,
             std::chrono::milliseconds timeout) {
  ChildProcess child;
  ChildProcess::Options o;
  o.argv = argv;
  o.out = o.err = ChildProcess::Output::kFile;
  o.out_file = o.err_file = log;
  if (!child.start(o)) return -1;
  return child.wait_exit(timeout);
}

}  // namespace vorn::test
