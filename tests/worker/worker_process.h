// Runs the real bin/vorn-worker for the worker's end-to-end tests, with its
// standard output and standard error captured line by line.
//
// Use one object from one test thread; the readers run on their own threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace vorn::worker::test {

using namespace std::chrono_literals;

class WorkerProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    // Added to (or replacing in) the inherited environment; names in `unset`
    // are removed. PATH defaults to the empty test folder plus /usr/bin:/bin
    // so that no real nvidia-smi or nvcc is found.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string cwd;  // working directory; the current one when empty
    // A file-size limit in 512-byte blocks (ulimit -f), when set.
    std::optional<unsigned long> file_size_limit;
  };

  WorkerProcess() = default;  // the destructor kills the process if it still runs
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Starts the binary; false when it could not be spawned.
  bool start(const Options& options);

  // Waits for the exit; returns the exit status (128 + signal when killed),
  // or -1 on time-out (the process is then killed).
  int wait_exit(std::chrono::milliseconds timeout = 30s);
  // Sends SIGKILL and reaps the process.
  int kill();

  std::string out();
  std::string err();
  // Waits until standard output (or error) contains `text`; false on time-out.
  bool wait_out(const std::string& text, std::chrono::milliseconds timeout = 30s);
  bool wait_err(const std::string& text, std::chrono::milliseconds timeout = 30s);
  // Number of occurrences of `text` in standard output so far.
  size_t count_out(const std::string& text);

  pid_t pid() const { return process_.pid(); }

 private:
  vorn::test::ChildProcess process_;
};

// Runs the worker to its end and returns {status, stdout, stderr}.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished RunWorker(const WorkerProcess::Options& options, std::chrono::milliseconds timeout = 30s);

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace vorn::worker::test
