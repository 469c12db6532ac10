/*
 * Turns test options into a command line and environment for the worker binary and hands them to a
 * ChildProcess, which the waiting and output methods then pass through to. RunWorker does a whole
 * run: start, wait for the exit, collect both outputs. TempDir ties a scratch directory to a
 * scope.
 */
#include "worker_process.h"

#include <unistd.h>

#include <filesystem>

namespace vorn::worker::test {

bool WorkerProcess::start(const Options& options) {
  vorn::test::ChildProcess::Options o;
  // posix_spawn has no portable chdir action in glibc 2.36 and no resource
  // limits; go through sh.
  std::string script;
  // With sh -c the first argument after the script is $0, here the directory, so its name is never
  // parsed as shell code. The exec makes the worker replace the shell, so pid, signals and exit
  // status are the worker's own.
  if (!options.cwd.empty()) script += "cd \"$0\" && ";
  if (options.file_size_limit) {
    script += "ulimit -f " + std::to_string(*options.file_size_limit) + " && ";
  }
  if (!script.empty()) {
    o.argv = {"/bin/sh", "-c", script + "exec \"$@\"", options.cwd.empty() ? "sh" : options.cwd,
              VORN_WORKER_BIN};
  } else {
    o.argv = {VORN_WORKER_BIN};
  }
  o.argv.insert(o.argv.end(), options.args.begin(), options.args.end());
  // The coordinator under test is on loopback; a proxy from the machine's
  // environment must not sit in between.
  o.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  o.unset.insert(o.unset.end(), options.unset.begin(), options.unset.end());
  o.env["PATH"] = VORN_TEST_EMPTY_DIR ":/usr/bin:/bin";
  for (const auto& [k, v] : options.env) o.env[k] = v;
  // Removal comes last: a name in both env and unset ends up removed, even PATH.
  for (const std::string& k : options.unset) o.env.erase(k);
  o.out = o.err = vorn::test::ChildProcess::Output::kCapture;
  return process_.start(o);
}

int WorkerProcess::wait_exit(std::chrono::milliseconds timeout) {
  return process_.wait_exit(timeout);
}

int WorkerProcess::kill() {
  return process_.kill();
}

std::string WorkerProcess::out() {
  return process_.out();
}

std::string WorkerProcess::err() {
  return process_.err();
}

bool WorkerProcess::wait_out(const std::string& text, std::chrono::milliseconds timeout) {
  return process_.wait_out(text, timeout);
}

bool WorkerProcess::wait_err(const std::string& text, std::chrono::milliseconds timeout) {
  return process_.wait_err(text, timeout);
}

size_t WorkerProcess::count_out(const std::string& text) {
  const std::string out = process_.out();
  size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

Finished RunWorker(const WorkerProcess::Options& options, std::chrono::milliseconds timeout) {
  WorkerProcess p;
  Finished f;
  // A failed start leaves status at -1, the same value as a time-out.
  if (!p.start(options)) return f;
  f.status = p.wait_exit(timeout);
  f.out = p.out();
  f.err = p.err();
  return f;
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vorn-worker-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::filesystem::remove_all(path_);
}

}  // namespace vorn::worker::test
