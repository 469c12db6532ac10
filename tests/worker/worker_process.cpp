#include "worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace vorn::worker::test {

namespace {

std::vector<std::string> build_env(const WorkerProcess::Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["PATH"] = VORN_TEST_EMPTY_DIR ":/usr/bin:/bin";
  // The coordinator under test is on loopback; a proxy from the machine's
  // environment must not sit in between.
  for (const char* proxy :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.erase(proxy);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const std::string& k : options.unset) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0) kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool WorkerProcess::start(const Options& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // posix_spawn has no portable chdir action in glibc 2.36 and no resource
  // limits; go through sh.
  std::vector<std::string> argv_s;
  std::string program = VORN_WORKER_BIN;
  std::string script;
  if (!options.cwd.empty()) script += "cd \"$0\" && ";
  if (options.file_size_limit) {
    script += "ulimit -f " + std::to_string(*options.file_size_limit) + " && ";
  }
  if (!script.empty()) {
    argv_s = {"/bin/sh", "-c", script + "exec \"$@\"", options.cwd.empty() ? "sh" : options.cwd,
              program};
    program = "/bin/sh";
  } else {
    argv_s = {program};
  }
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(options);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    pid_ = -1;
    return false;
  }
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, &out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, &err_); });
  return true;
}

void WorkerProcess::read_loop(int fd, std::string* sink) {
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
}

int WorkerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = decode_status(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

int WorkerProcess::kill() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  status_ = decode_status(status);
  return status_;
}

std::string WorkerProcess::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string WorkerProcess::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool WorkerProcess::wait_for(std::string* sink, const std::string& text,
                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sink->find(text) != std::string::npos; });
}

bool WorkerProcess::wait_out(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&out_, text, timeout);
}

bool WorkerProcess::wait_err(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&err_, text, timeout);
}

size_t WorkerProcess::count_out(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
  return n;
}

Finished RunWorker(const WorkerProcess::Options& options, std::chrono::milliseconds timeout) {
  WorkerProcess p;
  Finished f;
  if (!p.start(options)) return f;
  f.status = p.wait_exit(timeout);
  f.out = p.out();
  f.err = p.err();
  return f;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vorn-worker-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::filesystem::remove_all(path_);
}

}  // namespace vorn::worker::test
