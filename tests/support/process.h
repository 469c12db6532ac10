// A child process for tests and benchmarks: spawned with an edited copy of
// this process's environment, its standard output and error captured in
// memory, sent to a file or inherited, and reaped again.
//
// Use one object from one thread; the readers of captured output run on
// their own threads, and out(), err() and the waits may be called from any.
#ifndef VORN_TESTS_SUPPORT_PROCESS_H_
#define VORN_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class ChildProcess {
 public:
  // Where a standard output stream goes.
  enum class Output { kInherit, kCapture, kDevNull, kFile };

  struct Options {
    // argv[0] is the program, looked up in PATH when it holds no '/'.
    std::vector<std::string> argv;
    // Names in `unset` are removed from the inherited environment, then the
    // entries of `env` are set (an empty value sets the empty string).
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool stdin_null = true;  // false: inherit standard input
    Output out = Output::kInherit;
    Output err = Output::kInherit;
    // With Output::kFile: appended to, created when missing. When both
    // streams go to a file, standard error joins standard output's.
    std::string out_file;
    std::string err_file;
  };

  ChildProcess() = default;
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Spawns the process; false (with *error set when given) when it could
  // not be spawned.
  bool start(const Options& options, std::string* error = nullptr);

  pid_t pid() const { return pid_; }
  // Reaps the process when it has exited.
  bool running();
  // The exit status once reaped: the exit code, 128 + signal when killed,
  // -1 before or when unknown.
  int exit_status() const { return status_; }

  // Waits for the exit and returns exit_status(); on time-out kills the
  // process and returns -1.
  int wait_exit(std::chrono::milliseconds timeout);
  // Sends `sig`, then wait_exit(timeout). Harmless when not running.
  int stop(int sig, std::chrono::milliseconds timeout);
  // Sends SIGKILL and reaps the process; returns exit_status().
  int kill();
  void send_signal(int sig);

  // Captured output so far.
  std::string out();
  std::string err();
  // Waits until captured output contains `text`; false on time-out.
  bool wait_out(const std::string& text, std::chrono::milliseconds timeout);
  bool wait_err(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void read_loop(int fd, std::string* sink);
  bool wait_for(const std::string* sink, const std::string& text,
                std::chrono::milliseconds timeout);
  void reap(int raw_status);
  void join_readers();

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
};

// Runs `argv` to its end with both output streams appended to `log`;
// returns the exit status, or -1 when it could not start or outlived
// `timeout` (it is then killed).
int RunToEnd(const std::vector<std::string>& argv, const std::string& log,
             std::chrono::milliseconds timeout);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_PROCESS_H_
