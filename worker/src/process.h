// Running an external program with its standard streams on pipes.
//
// Thread-safe: each call owns its pipes and child; callers need no locking.
// Callers must ignore SIGPIPE (main does, for the whole process) so that
// writing to a child that has gone away fails with EPIPE instead of killing
// the worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::worker {

struct ProcessRequest {
  std::string program;            // a path, or a bare name when search_path is set
  std::vector<std::string> args;  // arguments after the program name
  bool search_path = false;       // look the program up in PATH
  // Bytes for the child's standard input, written whole before anything is
  // read, then the pipe is closed. Without input the child reads /dev/null.
  std::optional<std::string_view> input;
};

struct ProcessResult {
  enum class Stage {
    kDone,     // the child ran and exited; see wait_status
    kSpawn,    // the child could not be started; err holds errno
    kWrite,    // writing its input failed; err holds errno (the child is reaped)
    kCollect,  // reading its output or waiting for it failed; err holds errno
  };
  Stage stage = Stage::kDone;
  int err = 0;
  int wait_status = 0;  // as from waitpid, when stage is kDone
  std::string out;
  std::string err_text;

  // True for a normal exit with code 0.
  bool exited_ok() const;
};

// Starts the program in a process group of its own (so that a terminal's
// Ctrl-C reaches only the worker, which decides what becomes of its children)
// with only its three standard streams open, the default
// actions for SIGPIPE and SIGXFSZ and no blocked signals; writes the input, then reads its
// standard output and standard error together (so neither pipe fills up) until both reach end of
// file, and waits for it to exit. No time limit. When writing the input fails,
// the child is killed and reaped and its output is not read.
// Fails at kSpawn with ECANCELED after kill_running_children().
ProcessResult run_process(const ProcessRequest& request);

// Kills (SIGKILL) every child of run_process that has not been reaped yet, and
// refuses to start more: for a worker that leaves with work still running.
// Each waiting run_process call then reaps its child and returns as usual.
void kill_running_children();

}  // namespace vorn::worker
