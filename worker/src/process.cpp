#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "vorn/fd.h"

extern char** environ;

namespace vorn::worker {
namespace {

struct Pipe {
  Fd read, write;
  int open() {
    int fds[2];
    // Close-on-exec keeps the parent's ends out of every child; dup2 into
    // 0..2 clears the flag for the child's own ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return 0;
  }
};

// Owner of a spawn setting (file actions, attributes); `error` is init's.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnSetting {
  T value;
  int error = Init(&value);
  SpawnSetting() = default;
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;
  ~SpawnSetting() {
    if (error == 0) Destroy(&value);
  }
};
using SpawnActions = SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                  posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The children started and not reaped yet. A child stays listed until it is
// reaped, so that a kill never reaches a process that has taken over a pid.
struct Children {
  std::mutex mu;
  std::set<pid_t> running;  // guarded by mu
  bool closed = false;      // guarded by mu; set by kill_running_children
};

Children& children() {
  // Never destroyed: an abandoned execution may still reap its child while
  // the process exits.
  static Children* const list = new Children;
  return *list;
}

int wait_child(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    const int e = errno;
    if (e != EINTR) return e;
  }
  return 0;
}

// Waits for the child to end, takes it off the list, then reaps it.
int reap_child(pid_t pid, int* status) {
  siginfo_t info;
  int waited = 0;
  do {
    waited = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(children().mu);
    children().running.erase(pid);
  }
  return wait_child(pid, status);
}

// Reads both pipes until both are at end of file.
int drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return e;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN) continue;
        return e;
      }
      if (got == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(got));
    }
  }
  return 0;
}

}  // namespace

bool ProcessResult::exited_ok() const {
  return stage == Stage::kDone && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

ProcessResult run_process(const ProcessRequest& request) {
  ProcessResult result;
  auto fail = [&result](ProcessResult::Stage stage, int err) {
    result.stage = stage;
    result.err = err;
    return result;
  };

  Pipe in, out, err;
  if (request.input) {
    if (int e = in.open()) return fail(ProcessResult::Stage::kSpawn, e);
  }
  if (int e = out.open()) return fail(ProcessResult::Stage::kSpawn, e);
  if (int e = err.open()) return fail(ProcessResult::Stage::kSpawn, e);

  SpawnActions spawn_actions;
  if (spawn_actions.error != 0) return fail(ProcessResult::Stage::kSpawn, spawn_actions.error);
  posix_spawn_file_actions_t* actions = &spawn_actions.value;
  int setup = 0;
  if (request.input) {
    setup = posix_spawn_file_actions_adddup2(actions, in.read.get(), 0);
  } else {
    setup = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (setup == 0) setup = posix_spawn_file_actions_adddup2(actions, out.write.get(), 1);
  if (setup == 0) setup = posix_spawn_file_actions_adddup2(actions, err.write.get(), 2);
  // Nothing else of ours reaches the child: libcurl's sockets and wake-up
  // pairs are not close-on-exec.
  if (setup == 0) setup = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (setup != 0) return fail(ProcessResult::Stage::kSpawn, setup);

  // SIGPIPE and SIGXFSZ are ignored in the worker only: a child starts with
  // the default actions and an empty signal mask, as programs expect.
  SpawnAttributes spawn_attributes;
  if (spawn_attributes.error != 0) {
    return fail(ProcessResult::Stage::kSpawn, spawn_attributes.error);
  }
  posix_spawnattr_t* attr = &spawn_attributes.value;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty);
  setup = posix_spawnattr_setsigdefault(attr, &defaults);
  if (setup == 0) setup = posix_spawnattr_setsigmask(attr, &empty);
  if (setup == 0) setup = posix_spawnattr_setpgroup(attr, 0);
  if (setup == 0) {
    setup = posix_spawnattr_setflags(
        attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  if (setup != 0) return fail(ProcessResult::Stage::kSpawn, setup);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    // Listed before anyone can look: kill_running_children holds the lock.
    std::lock_guard<std::mutex> lock(children().mu);
    if (children().closed) return fail(ProcessResult::Stage::kSpawn, ECANCELED);
    const int spawned =
        request.search_path
            ? posix_spawnp(&pid, request.program.c_str(), actions, attr, argv.data(), environ)
            : posix_spawn(&pid, request.program.c_str(), actions, attr, argv.data(), environ);
    if (spawned != 0) return fail(ProcessResult::Stage::kSpawn, spawned);
    children().running.insert(pid);
  }

  // Only the child keeps these ends; holding them would hide end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  if (request.input) {
    if (int e = write_all(in.write.get(), *request.input)) {
      // The answer of a child that missed part of its request is worthless;
      // end it rather than leave it running or unreaped.
      in.write.reset();
      out.read.reset();
      err.read.reset();
      ::kill(pid, SIGKILL);
      int ignored = 0;
      reap_child(pid, &ignored);
      return fail(ProcessResult::Stage::kWrite, e);
    }
    in.write.reset();
  }

  int collect = drain(out.read.get(), err.read.get(), &result.out, &result.err_text);
  out.read.reset();
  err.read.reset();
  int waited = reap_child(pid, &result.wait_status);
  if (collect != 0) return fail(ProcessResult::Stage::kCollect, collect);
  if (waited != 0) return fail(ProcessResult::Stage::kCollect, waited);
  return result;
}

void kill_running_children() {
  std::lock_guard<std::mutex> lock(children().mu);
  children().closed = true;
  // Each child leads a group of its own: whatever it started goes with it.
  for (pid_t pid : children().running) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace vorn::worker
