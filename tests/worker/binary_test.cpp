// The real bin/vorn-worker without a coordinator: help, command-line errors,
// the address rule, start-up summary and "--check", identity failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scripted_server.h"
#include "vorn/build_info.h"
#include "worker_process.h"

namespace vorn::worker::test {
namespace {

namespace fs = std::filesystem;

// A loopback port that accepts connections without answering, so that tests
// can tell whether the worker contacted it.
class SilentPort {
 public:
  SilentPort() {
    // Non-blocking, so that accept in contacted() returns -1 at once when nobody has connected
    // instead of hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The port stays 0 from the zero initialisation, which lets bind pick a free one; getsockname
    // then reads back the number that url() needs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The kernel completes the handshake and queues the connection by itself, so this can be asked
  // after the worker has exited. Each call takes one connection off the queue.
  bool contacted() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Builds the start-up text the worker should print on this machine, measuring cores and memory
// here so that the comparison can be exact on any host.
std::string summary(const std::string& gpu_lines, const std::string& caps) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this process may run on, not those installed. A child process inherits the
  // mask, so with 4 of 16 cores allowed the expected text says 4.
  sched_getaffinity(0, sizeof set, &set);
  // Physical pages times page size, in 64 bits. For example 4194304 pages of 4096 bytes are
  // 17179869184 bytes, shown as 16384 MB after the integer division, which drops any remainder.
  const uint64_t memory =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return "================================\n VORN Worker Agent v0.3\n"
         "================================\nCPU cores: " +
         std::to_string(CPU_COUNT(&set)) + "\nMemory: " + std::to_string(memory / 1048576) +
         " MB\n" + gpu_lines + "Capabilities: " + caps + "\n";
}

const std::string kCpuCaps = R"(["cpu", "sha256_batch", "vector_add_f32"])";
const std::string kGpuCaps = R"(["cpu", "sha256_batch", "vector_add_f32", "gpu"])";
const std::string kGpuLines = "GPU: NVIDIA GeForce RTX 4090\nGPU VRAM: 24564 MB\n";

TEST(WorkerBinary, HelpNeverShowsTheTokenValue) {
  Finished f = RunWorker({.args = {"--help"}, .env = {{"VORN_ENROLLMENT_TOKEN", "s3cr3t-value"}}});
  EXPECT_EQ(f.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(f.out.rfind("Usage: vorn-worker [OPTIONS]\n", 0), 0u) << f.out;
  EXPECT_NE(f.out.find("[env: VORN_ENROLLMENT_TOKEN]\n"), std::string::npos);
  // The help names the variable but must not reveal what it holds, since help output is easily
  // copied into logs.
  EXPECT_EQ(f.out.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(f.err, "");
}

TEST(WorkerBinary, CommandLineErrorsExitTwoBeforeAnything) {
  // A flag given a value, an option given twice and an option without its value. Status 2 marks a
  // usage error, whereas failures after parsing exit with 1 in the tests below.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version=1"}, {"--check=yes"}, {"--name", "a", "--name", "b"}, {"--name"}}) {
    Finished f = RunWorker({.args = args});
    EXPECT_EQ(f.status, 2) << args[0];
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find("Usage: vorn-worker [OPTIONS]"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("--help"), std::string::npos) << f.err;
  }
}

TEST(WorkerBinary, VersionOnStandardOutputWithoutContactingAnything) {
  TempDir cwd;
  SilentPort coordinator;
  Finished f = RunWorker({.args = {"--coordinator", coordinator.url(), "--version"},
                          .unset = {"VORN_ENROLLMENT_TOKEN"},
                          .cwd = cwd.path()});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "vorn-worker " VORN_PROJECT_VERSION " (revision " +
                       std::string(build_revision()) + ")\n");
  EXPECT_EQ(f.err, "");
  EXPECT_FALSE(coordinator.contacted());
  // The default identity file and runner paths are relative to the working directory, so an empty
  // directory shows that no identity file was created.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(WorkerBinary, AddressRuleComesBeforeDetectionAndSelfTest) {
  for (const char* url : {"http://example.com:8080", "http://10.1.2.3", "ftp://localhost"}) {
    // The fakes directory on PATH makes a GPU detectable, as the later GPU tests show. The empty
    // standard output then proves that the refusal came before the summary and the self-test
    // lines.
    Finished f = RunWorker({.args = {"--check", "--coordinator", url},
                            .env = {{"PATH", VORN_FAKES_DIR ":/usr/bin:/bin"}}});
    EXPECT_EQ(f.status, 1) << url;
    EXPECT_EQ(f.out, "") << url;
    EXPECT_EQ(f.err, "Error: Coordinator requires HTTPS outside loopback\n") << url;
  }
  Finished broken = RunWorker({.args = {"--coordinator", "http://[::1"}});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  // The rest of the message comes from the URL parser, so only the prefix is pinned.
  EXPECT_EQ(broken.err.rfind("Error: ", 0), 0u);
}

TEST(WorkerBinary, CheckWithoutGpuContactsNothing) {
  TempDir cwd;
  SilentPort coordinator;
  // The trailing slashes must not upset the address rule, and the missing token must not matter: a
  // check ends before enrolment.
  Finished f = RunWorker({.args = {"--check", "--coordinator", coordinator.url() + "///"},
                          .unset = {"VORN_ENROLLMENT_TOKEN"},
                          .cwd = cwd.path()});
  // An unavailable GPU is a result, not a failure, so the check still succeeds.
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, summary("GPU: CPU-only mode\n", kCpuCaps) +
                       "CPU SHA-256: PASS\nNVIDIA CUDA vector add: UNAVAILABLE\n");
  EXPECT_EQ(f.err, "");
  EXPECT_FALSE(coordinator.contacted());
  EXPECT_FALSE(fs::exists(cwd / "vorn-identity.json"));
}

TEST(WorkerBinary, CheckWithGpuAndRunnerInTheWorkingDirectory) {
  TempDir cwd;
  // The default runner path is relative to where the worker starts.
  fs::create_symlink(VORN_FAKE_RUNNER, cwd / "vorn-gpu-worker");
  // No --gpu-worker is given, so the link in the working directory is what makes the runner
  // reachable.
  Finished f = RunWorker(
      {.args = {"--check"},
       .env = {{"PATH", VORN_FAKES_DIR ":/usr/bin:/bin"}, {"FAKE_RUNNER_MODE", "correct"}},
       .cwd = cwd.path()});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out,
            summary(kGpuLines, kGpuCaps) + "CPU SHA-256: PASS\nNVIDIA CUDA vector add: PASS\n");
}

TEST(WorkerBinary, CheckWithGpuButNoWorkingRunner) {
  struct Case {
    const char* runner;
    const char* mode;
  };
  // The same fake GPU is on PATH as in the test above, but the runner is missing or runs in a mode
  // that must not pass. The GPU must then vanish from both the summary and the capability list, so
  // that the worker does not offer work it cannot do.
  const Case cases[] = {{"/nonexistent/vorn-gpu-worker", "correct"},
                        {VORN_FAKE_RUNNER, "near"},
                        {VORN_FAKE_RUNNER, "fail"}};
  for (const Case& c : cases) {
    Finished f = RunWorker(
        {.args = {"--check", "--gpu-worker", c.runner},
         .env = {{"PATH", VORN_FAKES_DIR ":/usr/bin:/bin"}, {"FAKE_RUNNER_MODE", c.mode}}});
    EXPECT_EQ(f.status, 0) << c.mode;
    EXPECT_EQ(f.out, summary("GPU: CPU-only mode\n", kCpuCaps) +
                         "CPU SHA-256: PASS\nNVIDIA CUDA vector add: UNAVAILABLE\n")
        << c.mode;
    // The probe fails silently.
    EXPECT_EQ(f.err, "") << c.mode;
  }
}

TEST(WorkerBinary, FirstStartWithoutTokenStopsBeforeContact) {
  TempDir dir;
  SilentPort coordinator;
  // The identity path lies in a folder that does not exist yet, which lets the last check see
  // whether the worker created it too early.
  Finished f = RunWorker(
      {.args = {"--coordinator", coordinator.url(), "--identity-file", dir / "sub/id.json"},
       .unset = {"VORN_ENROLLMENT_TOKEN"}});
  EXPECT_EQ(f.status, 1);
  // The summary comes out before the token is missed, unlike the address rule, which stops the
  // start with no output at all.
  EXPECT_EQ(f.out, summary("GPU: CPU-only mode\n", kCpuCaps));
  EXPECT_EQ(f.err, "Error: Enrollment token required for first registration\n");
  EXPECT_FALSE(coordinator.contacted());
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(WorkerBinary, DamagedIdentityFileIsNeverReplaced) {
  TempDir dir;
  SilentPort coordinator;
  const std::string path = dir / "id.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the worker reads it. The JSON is valid but lacks the token.
  std::ofstream(path) << R"({"worker_id":"w"})";
  Finished f = RunWorker({.args = {"--coordinator", coordinator.url(), "--identity-file", path,
                                   "--enrollment-token", "tok"}});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind("Error: missing field `token`", 0), 0u) << f.err;
  // Even with an enrolment token at hand the worker must not enrol again, because that would
  // overwrite an identity somebody may still want to repair.
  EXPECT_FALSE(coordinator.contacted());
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, R"({"worker_id":"w"})");
}

TEST(WorkerBinary, UnreachableCoordinatorFailsEnrolment) {
  TempDir dir;
  // Relies on nothing listening on port 1, so the connection is refused. The system's own reason
  // follows the pinned prefix and is left open.
  Finished f = RunWorker({.args = {"--coordinator", "http://127.0.0.1:1", "--identity-file",
                                   dir / "id.json", "--enrollment-token", "tok"}});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind("Error: error sending request for url "
                        "(http://127.0.0.1:1/v1/workers/register): ",
                        0),
            0u)
      << f.err;
  EXPECT_FALSE(fs::exists(dir / "id.json"));
}

// The scripted coordinator hands out this id and token, and the saved identity file is later
// compared with them character by character.
const std::string kWorkerId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const std::string kToken = "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";

// A coordinator that enrols anyone and has no work.
std::string enrol_or_idle(const ScriptedServer::Captured& r) {
  // Matches just the start of the request line, so a query after the path makes no difference.
  // Anything that is not a claim is answered as an enrolment.
  if (r.request_line().rfind("GET /v1/worker/tasks/claim", 0) == 0) return kNoContent;
  const std::string body =
      R"({"status":"registered","token":")" + kToken + R"(","worker_id":")" + kWorkerId + R"("})";
  return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WorkerBinary, IdentityFolderThatCannotBeWrittenStopsBeforeEnrolment) {
  TempDir dir;
  // A regular file where a folder is needed: paths below it fail with ENOTDIR, error 20.
  std::ofstream(dir / "plain") << "x";
  fs::create_directory(dir / "locked");
  // Replaces the mode with read and execute for the owner, so the folder can be entered and listed
  // but no entry can be created in it.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // The link's target does not exist. An exclusive create does not follow the link and reports
  // EEXIST, error 17, as the table expects.
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  struct Case {
    std::string identity_file;
    std::string error;
  };
  std::vector<Case> cases = {{dir / "plain/id.json", "Not a directory (os error 20)"},
                             {dir / "plain/sub/id.json", "Not a directory (os error 20)"},
                             {dir / "dangling.json", "File exists (os error 17)"}};
  // Permissions do not stop root.
  if (::geteuid() != 0)
    cases.push_back({dir / "locked/id.json", "Permission denied (os error 13)"});
  for (const Case& c : cases) {
    // A new server for each case keeps its request list to that case alone.
    ScriptedServer coordinator(enrol_or_idle);
    Finished f = RunWorker({.args = {"--coordinator", coordinator.url(), "--identity-file",
                                     c.identity_file, "--enrollment-token", "tok"}});
    EXPECT_EQ(f.status, 1) << c.identity_file;
    EXPECT_EQ(f.err, "Error: " + c.error + "\n") << c.identity_file;
    EXPECT_TRUE(coordinator.requests().empty()) << c.identity_file;
  }
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

// A disk that cannot hold the identity (here a file-size limit of 0) stops the
// start before enrolment, so the coordinator holds no worker whose token
// nobody has.
TEST(WorkerBinary, FullDiskStopsBeforeEnrolmentAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir / "id.json";
  ScriptedServer coordinator(enrol_or_idle);
  // Kept in a variable because the second start below repeats the same command with just the limit
  // lifted.
  WorkerProcess::Options o{.args = {"--coordinator", coordinator.url(), "--identity-file", path,
                                    "--enrollment-token", "tok"}};
  // Writing past this limit also raises SIGXFSZ, which ends a process by default. The expected
  // status 1 and EFBIG message, error 27, therefore need the worker to survive the signal and see
  // the write fail.
  o.file_size_limit = 0;
  Finished f = RunWorker(o);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "Error: File too large (os error 27)\n");
  EXPECT_TRUE(coordinator.requests().empty()) << "enrolled before the space was there";
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing, not even a temporary file, is left";

  // The next start enrols afresh and writes the whole file.
  o.file_size_limit.reset();
  WorkerProcess w;
  // Once enrolled the worker keeps asking for tasks and does not exit by itself, so the test waits
  // for a line of output and then kills it.
  ASSERT_TRUE(w.start(o));
  ASSERT_TRUE(w.wait_out("Connected to VORN\n")) << w.err();
  w.kill();
  EXPECT_NE(w.out().find("New VORN worker registered\nWorker ID: " + kWorkerId + "\n"),
            std::string::npos)
      << w.out();
  // Compares the whole file, including the two-space indent and the absence of a final line break.
  EXPECT_EQ(slurp(path),
            "{\n  \"worker_id\": \"" + kWorkerId + "\",\n  \"token\": \"" + kToken + "\"\n}");
  // The file holds a token, so its mode must be 0600. The mask drops bits outside the nine
  // permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // One entry means that no temporary file stayed behind next to the identity.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WorkerBinary, EnrolmentTokenFromTheEnvironmentIsUsedButNotInherited) {
  TempDir dir;
  ScriptedServer coordinator(enrol_or_idle);
  WorkerProcess w;
  // The fake GPU on PATH makes the worker run the runner, and FAKE_RUNNER_ENV names the file in
  // which the runner leaves its environment.
  ASSERT_TRUE(w.start({.args = {"--coordinator", coordinator.url(), "--identity-file",
                                dir / "id.json", "--gpu-worker", VORN_FAKE_RUNNER},
                       .env = {{"PATH", VORN_FAKES_DIR ":/usr/bin:/bin"},
                               {"VORN_ENROLLMENT_TOKEN", "s3cr3t-enrol"},
                               {"FAKE_RUNNER_ENV", dir / "runner.env"}}}));
  ASSERT_TRUE(w.wait_out("Connected to VORN\n")) << w.err();
  w.kill();
  // The start-up probe ran the runner.
  const std::string env = slurp(dir / "runner.env");
  // Proves that the dump exists. A missing file reads as an empty string, and the two checks below
  // would then pass without testing anything.
  EXPECT_NE(env.find("FAKE_RUNNER_ENV="), std::string::npos) << env;
  EXPECT_EQ(env.find("VORN_ENROLLMENT_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("s3cr3t-enrol"), std::string::npos) << env;
  auto reqs = coordinator.requests();
  // Must stop the test when the list is empty, because the next line reads its first element.
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].head.find("X-Enrollment-Token: s3cr3t-enrol\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::worker::test
