// The real bin/vorn-worker against the real coordinator, PostgreSQL and the
// fake GPU tools: enrolment, tasks end to end, lease renewal, lost leases and
// the reaper taking back the task of a killed worker, and stopping by signal.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness/test_support.h"
#include "vorn/sha256.h"
#include "worker_process.h"

namespace vorn::worker::test {
namespace {

namespace fs = std::filesystem;
using vorn::test::CoordinatorProcess;
using vorn::test::JsonMember;
using vorn::test::PollUntil;
using vorn::test::TestDatabase;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A vector addition for the GPU path whose vectors differ from the probe's.
constexpr const char* kGpuTask =
    R"({"kind":"vector_add_f32","payload":{"a":[1.25,-3.0],"b":[0.5,1.0]}})";

class WorkerNetwork : public ::testing::Test {
 protected:
  void start_coordinator(std::map<std::string, std::string> extra = {}) {
    ASSERT_TRUE(coordinator_.start_for(db_, std::move(extra))) << coordinator_.stderr_text();
    api_ = std::make_unique<vorn::test::HttpClient>(coordinator_.port());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(coordinator_.port()); }

  std::string create_task(const std::string& body) {
    vorn::test::HttpResponse r = api_->post("/v1/tasks", body, CoordinatorProcess::kApiToken);
    EXPECT_EQ(r.status, 201) << r.body;
    return JsonMember(r.body, "task_id").value_or("");
  }

  std::optional<std::string> task_field(const std::string& id, const std::string& column) {
    return db_.scalar("SELECT " + column + " FROM tasks WHERE id = $1", {id});
  }

  // Polls until `done` holds; false on time-out.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return PollUntil(done, timeout, 100ms);
  }

  // Polls until the task has `status`; false on time-out.
  bool wait_status(const std::string& id, const std::string& status,
                   std::chrono::seconds timeout = 30s) {
    return eventually([&] { return task_field(id, "status::text") == status; }, timeout);
  }

  // A worker with a GPU (fake tools first on PATH) and the fake runner, whose
  // start-up probe passes whatever `env` asks of the task runs.
  WorkerProcess::Options worker(const std::string& identity_file,
                                std::map<std::string, std::string> env = {}) {
    WorkerProcess::Options o;
    o.args = {"--coordinator",
              url(),
              "--identity-file",
              identity_file,
              "--enrollment-token",
              CoordinatorProcess::kEnrollmentToken,
              "--gpu-worker",
              VORN_FAKE_RUNNER,
              "--name",
              "e2e-rig"};
    o.env = {{"PATH", VORN_FAKES_DIR ":/usr/bin:/bin"},
             {"FAKE_RUNNER_MODE", "correct"},
             {"FAKE_RUNNER_PROBE_OK", "1"}};
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  TestDatabase db_;
  CoordinatorProcess coordinator_;
  std::unique_ptr<vorn::test::HttpClient> api_;
  TempDir dir_;
};

TEST_F(WorkerNetwork, EnrolsOnceAndKeepsItsIdentity) {
  start_coordinator();
  const std::string id_file = dir_ / "state/identity.json";
  WorkerProcess first;
  ASSERT_TRUE(first.start(worker(id_file)));
  ASSERT_TRUE(first.wait_out("Connected to VORN\n")) << first.out() << first.err();

  const std::string worker_id = db_.scalar("SELECT id::text FROM workers").value_or("");
  ASSERT_FALSE(worker_id.empty());
  EXPECT_NE(first.out().find("New VORN worker registered\nWorker ID: " + worker_id +
                             "\nConnected to VORN\n"),
            std::string::npos)
      << first.out();
  EXPECT_EQ(db_.scalar("SELECT name FROM workers"), "e2e-rig");
  EXPECT_EQ(db_.scalar("SELECT string_agg(capability, ',' ORDER BY capability) FROM "
                       "worker_capabilities"),
            "cpu,gpu,sha256_batch,vector_add_f32");
  EXPECT_EQ(db_.scalar("SELECT gpu_vram_bytes FROM workers"), "25757220864");
  EXPECT_EQ(db_.scalar("SELECT cuda_version FROM workers"),
            "Build cuda_12.4.r12.4/compiler.34097967_0");

  struct stat st;
  ASSERT_EQ(::stat(id_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(id_file);
  const std::string token = text.substr(text.find("\"token\": \"") + 10, 43);
  EXPECT_EQ(text, "{\n  \"worker_id\": \"" + worker_id + "\",\n  \"token\": \"" + token + "\"\n}");
  EXPECT_EQ(db_.scalar("SELECT token_hash FROM workers"), vorn::sha256_hex(token));
  first.kill();

  // The second start reads the file: no enrolment, same worker.
  WorkerProcess::Options again = worker(id_file);
  again.args.erase(again.args.begin() + 4, again.args.begin() + 6);  // no token
  WorkerProcess second;
  ASSERT_TRUE(second.start(again));
  ASSERT_TRUE(second.wait_out("Connected to VORN\n")) << second.err();
  EXPECT_EQ(second.out().find("New VORN worker registered"), std::string::npos);
  EXPECT_NE(second.out().find("Worker ID: " + worker_id + "\n"), std::string::npos);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM workers"), "1");
  EXPECT_EQ(slurp(id_file), text);
}

TEST_F(WorkerNetwork, RefusedEnrolmentWritesNothing) {
  start_coordinator();
  WorkerProcess::Options o = worker(dir_ / "id.json");
  o.args[5] = "wrong-token";
  Finished f = RunWorker(o);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "Error: HTTP status client error (401 Unauthorized) for url (" + url() +
                       "/v1/workers/register)\n");
  EXPECT_FALSE(fs::exists(dir_ / "id.json"));
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM workers"), "0");
}

TEST_F(WorkerNetwork, TasksOfEachKindSucceed) {
  start_coordinator();
  const std::string sha = create_task(
      R"({"kind":"sha256_batch","payload":{"input":"vorn-self-test","iterations":1},"priority":3})");
  const std::string gpu_vec = create_task(
      R"({"kind":"vector_add_f32","payload":{"a":[1.5,-2.0],"b":[2.0,4.0]},"priority":2})");
  const std::string cpu_vec = create_task(
      R"({"kind":"vector_add_f32","required_device":"cpu","payload":{"a":[0.1,1e-50],"b":[0.2,0]},"priority":1})");

  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json", {{"FAKE_RUNNER_LOG", dir_ / "runner.log"}})));
  for (const std::string& id : {sha, gpu_vec, cpu_vec}) {
    EXPECT_TRUE(wait_status(id, "succeeded")) << id << "\n" << w.out() << w.err();
  }
  EXPECT_NE(w.out().find("Received task: " + sha + " attempt 1\nTask verified: " + sha + "\n"),
            std::string::npos)
      << w.out();
  EXPECT_NE(w.out().find("Received task: " + gpu_vec + " attempt 1\nTask verified: " + gpu_vec),
            std::string::npos);
  EXPECT_EQ(w.err(), "");
  EXPECT_EQ(task_field(sha, "result::text"),
            "\"61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52\"");
  EXPECT_EQ(task_field(gpu_vec, "result::text"), "[3.5, 2.0]");
  EXPECT_EQ(task_field(cpu_vec, "result::text"), "[0.30000001192092896, 0.0]");
  // The probe ran once at start and the GPU task once more, the second time
  // while a connection to the coordinator was open; neither inherited a
  // descriptor of the worker.
  const std::string log = slurp(dir_ / "runner.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  std::istringstream runs(log);
  for (std::string word, mode, pid, inherited; runs >> word >> mode >> pid >> inherited;) {
    EXPECT_EQ(inherited, "0") << log;
  }
  EXPECT_EQ(db_.scalar("SELECT tasks_completed FROM workers"), "3");
}

// An idle worker's claim waits at the coordinator, so a new task goes to the
// claim already in flight instead of one sent up to 2 s later: the access
// log shows the claim that took it open since before the task existed, and
// no empty claim before it.
TEST_F(WorkerNetwork, IdleWorkerTakesANewTaskWithTheClaimAlreadyWaiting) {
  start_coordinator({{"VORN_ACCESS_LOG", "1"}});
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json")));
  ASSERT_TRUE(w.wait_out("Connected to VORN\n")) << w.err();
  ASSERT_TRUE(coordinator_.wait_for_stderr("access POST /v1/workers/heartbeat 200"));
  // The time under test: the claim waits this long before the task comes.
  std::this_thread::sleep_for(1500ms);
  const std::string id =
      create_task(R"({"kind":"sha256_batch","payload":{"input":"at once","iterations":1}})");
  ASSERT_TRUE(wait_status(id, "succeeded")) << w.out() << w.err();

  const std::string log = coordinator_.stderr_text();
  const std::string claimed = "access GET /v1/worker/tasks/claim 200 ";
  const size_t at = log.find(claimed);
  ASSERT_NE(at, std::string::npos) << log;
  // "<bytes> <milliseconds>ms": held for the 1.5 s before the task came.
  std::istringstream fields(log.substr(at + claimed.size()));
  long bytes = 0;
  double held_ms = 0;
  fields >> bytes >> held_ms;
  EXPECT_GE(held_ms, 1400) << log;
  EXPECT_EQ(log.find("access GET /v1/worker/tasks/claim 204"), std::string::npos) << log;
  EXPECT_EQ(w.err(), "");
}

TEST_F(WorkerNetwork, LeaseIsRenewedWhileASlowRunnerWorks) {
  // A 10-second lease is renewed every 3 seconds; the runner needs 13.
  start_coordinator({{"VORN_LEASE_SECONDS", "10"}});
  const std::string id = create_task(kGpuTask);
  WorkerProcess slow;
  ASSERT_TRUE(slow.start(worker(dir_ / "id.json", {{"FAKE_RUNNER_DELAY_MS", "13000"}})));
  ASSERT_TRUE(slow.wait_out("Received task: " + id + " attempt 1\n")) << slow.err();
  const std::string first_end = task_field(id, "lease_expires_at::text").value_or("");
  // Renewed by the first tick at 3 seconds, long before the runner ends.
  EXPECT_TRUE(eventually(
      [&] { return task_field(id, "lease_expires_at::text").value_or("") > first_end; }, 4500ms));

  ASSERT_TRUE(wait_status(id, "succeeded", 40s)) << slow.out() << slow.err();
  EXPECT_TRUE(slow.wait_out("Task verified: " + id + "\n"));
  EXPECT_EQ(task_field(id, "result::text"), "[1.75, -2.0]");
  EXPECT_EQ(task_field(id, "attempts"), "1");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM task_events WHERE task_id = $1 AND event_type = "
                       "'lease_expired'",
                       {id}),
            "0");
  EXPECT_EQ(slow.err(), "");
}

TEST_F(WorkerNetwork, LostLeaseDiscardsTheResult) {
  start_coordinator({{"VORN_LEASE_SECONDS", "10"}});
  const std::string id = create_task(kGpuTask);
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json", {{"FAKE_RUNNER_DELAY_MS", "7000"}})));
  ASSERT_TRUE(w.wait_out("Received task: " + id + " attempt 1\n")) << w.err();
  // Someone else's lease now: the next renewal is answered 409.
  db_.exec("UPDATE tasks SET lease_token = gen_random_uuid() WHERE id = $1", {id});
  ASSERT_TRUE(w.wait_err("Task processing error: Lease lost; result discarded\n"))
      << w.out() << w.err();
  EXPECT_EQ(w.out().find("Task verified"), std::string::npos);
  EXPECT_EQ(task_field(id, "status::text"), "running");
  EXPECT_EQ(task_field(id, "result"), std::nullopt);
}

TEST_F(WorkerNetwork, CoordinatorRestartDuringATaskLosesNothing) {
  // A 10-second lease renewed every 3 seconds; the runner needs 6. The
  // coordinator is killed after the claim and is back about 4 seconds later
  // on the same port: the renewal at 3 seconds fails and is retried, and the
  // result is posted once the coordinator answers again.
  start_coordinator({{"VORN_LEASE_SECONDS", "10"}});
  const std::string id = create_task(kGpuTask);
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json", {{"FAKE_RUNNER_DELAY_MS", "6000"}})));
  ASSERT_TRUE(w.wait_out("Received task: " + id + " attempt 1\n")) << w.err();
  EXPECT_EQ(coordinator_.stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(w.wait_err("Lease renewal error: ", 10s)) << w.err();
  // Down a while longer, so that a retried renewal fails too.
  std::this_thread::sleep_for(1s);
  CoordinatorProcess again;
  ASSERT_TRUE(
      again.start_for(db_, {{"VORN_LEASE_SECONDS", "10"},
                            {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(coordinator_.port())}}))
      << again.stderr_text();

  ASSERT_TRUE(w.wait_out("Task verified: " + id + "\n", 30s)) << w.out() << w.err();
  EXPECT_EQ(task_field(id, "status::text"), "succeeded");
  EXPECT_EQ(task_field(id, "attempts"), "1");
  EXPECT_EQ(task_field(id, "result::text"), "[1.75, -2.0]");
  EXPECT_EQ(w.err().find("Lease lost"), std::string::npos) << w.err();
}

TEST_F(WorkerNetwork, KilledWorkerLeavesALeaseTheReaperTakesBack) {
  start_coordinator({{"VORN_LEASE_SECONDS", "10"}});
  const std::string id = create_task(kGpuTask);
  const std::string log = dir_ / "slow-runner.log";
  WorkerProcess a;
  ASSERT_TRUE(a.start(
      worker(dir_ / "a.json", {{"FAKE_RUNNER_DELAY_MS", "60000"}, {"FAKE_RUNNER_LOG", log}})));
  ASSERT_TRUE(a.wait_out("Received task: " + id + " attempt 1\n")) << a.err();
  a.kill();
  // The killed worker's runner would sleep on; end it too (when it started,
  // it writes its line at once).
  PollUntil([&] { return slurp(log).find('\n') != std::string::npos; }, 5s);
  std::istringstream lines(slurp(log));
  for (std::string word, mode, inherited; lines >> word >> mode;) {
    pid_t pid = 0;
    lines >> pid >> inherited;
    if (pid > 0) ::kill(pid, SIGKILL);
  }

  ASSERT_TRUE(wait_status(id, "queued", 40s));
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM task_events WHERE task_id = $1 AND event_type = "
                       "'lease_expired'",
                       {id}),
            "1");

  WorkerProcess b;
  ASSERT_TRUE(b.start(worker(dir_ / "b.json")));
  ASSERT_TRUE(wait_status(id, "succeeded", 40s)) << b.out() << b.err();
  EXPECT_TRUE(b.wait_out("Received task: " + id + " attempt 2\nTask verified: " + id + "\n"));
  EXPECT_EQ(db_.scalar("SELECT string_agg(attempt_no || ':' || status, ',' ORDER BY attempt_no) "
                       "FROM task_attempts WHERE task_id = $1",
                       {id}),
            "1:expired,2:succeeded");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM workers"), "2");
}

// The pid of the runner's last run, from its log.
pid_t last_runner_pid(const std::string& log) {
  std::istringstream lines(slurp(log));
  pid_t last = 0;
  for (std::string word, mode, inherited; lines >> word >> mode;) {
    pid_t pid = 0;
    lines >> pid >> inherited;
    last = pid;
  }
  return last;
}

// Whether `pid` no longer runs (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.compare(paren + 1, 2, " Z") == 0;
}

TEST_F(WorkerNetwork, StopSignalLetsTheTaskInHandFinish) {
  start_coordinator();
  const std::string id = create_task(kGpuTask);
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json", {{"FAKE_RUNNER_DELAY_MS", "3000"}})));
  ASSERT_TRUE(w.wait_out("Received task: " + id + " attempt 1\n")) << w.err();
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);

  EXPECT_EQ(w.wait_exit(20s), 0) << w.out() << w.err();
  EXPECT_NE(w.out().find("Received task: " + id + " attempt 1\nFinishing task before stopping: " +
                         id + "\nTask verified: " + id + "\nWorker stopped\n"),
            std::string::npos)
      << w.out();
  EXPECT_EQ(w.err(), "");
  EXPECT_EQ(task_field(id, "status::text"), "succeeded");
  EXPECT_EQ(task_field(id, "result::text"), "[1.75, -2.0]");
  EXPECT_EQ(task_field(id, "attempts"), "1");
}

TEST_F(WorkerNetwork, StopSignalHandsBackATaskThatOutlastsTheGracePeriod) {
  start_coordinator();
  const std::string id = create_task(kGpuTask);
  const std::string log = dir_ / "runner.log";
  WorkerProcess::Options o =
      worker(dir_ / "id.json", {{"FAKE_RUNNER_DELAY_MS", "60000"}, {"FAKE_RUNNER_LOG", log}});
  o.args.insert(o.args.end(), {"--grace-period", "2"});
  WorkerProcess w;
  ASSERT_TRUE(w.start(o));
  ASSERT_TRUE(w.wait_out("Received task: " + id + " attempt 1\n")) << w.err();
  ASSERT_TRUE(eventually([&] { return slurp(log).find("\n") != slurp(log).rfind("\n"); }, 10s));
  const pid_t runner = last_runner_pid(log);
  ASSERT_GT(runner, 0);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
  // Far less than the runner's minute: the grace period, then the hand-back.
  EXPECT_EQ(w.wait_exit(20s), 0) << w.out() << w.err();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_NE(w.out().find("Finishing task before stopping: " + id + "\nTask released: " + id +
                         "\nWorker stopped\n"),
            std::string::npos)
      << w.out();
  EXPECT_EQ(w.err(), "");
  EXPECT_TRUE(eventually([&] { return process_ended(runner); }, 5s)) << runner;

  // Queued again at once, the attempt not counted, and the hand-back on record.
  EXPECT_EQ(db_.scalar("SELECT concat_ws('|', status, attempts, coalesce(last_error, '-'), "
                       "lease_token IS NULL) FROM tasks WHERE id = $1",
                       {id}),
            "queued|0|-|t");
  EXPECT_EQ(db_.scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM task_events "
                       "WHERE task_id = $1",
                       {id}),
            "created,claimed,released");
  EXPECT_EQ(
      db_.scalar("SELECT status || ':' || error_code FROM task_attempts WHERE task_id = $1", {id}),
      "expired:released");
}

TEST_F(WorkerNetwork, SecondSignalEndsTheWorkerAtOnce) {
  start_coordinator();
  const std::string id = create_task(kGpuTask);
  const std::string log = dir_ / "runner.log";
  WorkerProcess w;
  ASSERT_TRUE(w.start(
      worker(dir_ / "id.json", {{"FAKE_RUNNER_DELAY_MS", "60000"}, {"FAKE_RUNNER_LOG", log}})));
  ASSERT_TRUE(w.wait_out("Received task: " + id + " attempt 1\n")) << w.err();
  ASSERT_TRUE(eventually([&] { return slurp(log).find("\n") != slurp(log).rfind("\n"); }, 10s));
  const pid_t runner = last_runner_pid(log);

  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
  ASSERT_TRUE(w.wait_out("Finishing task before stopping: " + id + "\n")) << w.out();
  ASSERT_EQ(::kill(w.pid(), SIGINT), 0);
  // Ended by the second signal itself, long before the 30-second grace period.
  EXPECT_EQ(w.wait_exit(10s), 128 + SIGINT) << w.out() << w.err();
  EXPECT_NE(w.out().find("Stopping at once\n"), std::string::npos) << w.out();
  EXPECT_EQ(w.out().find("Worker stopped"), std::string::npos) << w.out();
  EXPECT_TRUE(eventually([&] { return process_ended(runner); }, 5s)) << runner;
  // Nothing handed back: the lease is the reaper's to take.
  EXPECT_EQ(task_field(id, "status::text"), "running");
}

TEST_F(WorkerNetwork, StopSignalWhileIdleEndsAtOnceWithoutAnotherClaim) {
  start_coordinator({{"VORN_ACCESS_LOG", "1"}});
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json")));
  // Idle: its long-poll claim found nothing and is held by the coordinator.
  ASSERT_TRUE(coordinator_.wait_for_stderr("access POST /v1/workers/heartbeat 200", 20s))
      << coordinator_.stderr_text();
  // Its claim follows the heartbeat at once; a stop that came before it
  // must end the same way, so nothing below depends on this pause.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);

  // Well before the held claim's 25 seconds would have ended.
  EXPECT_EQ(w.wait_exit(2500ms), 0) << w.out() << w.err();
  EXPECT_NE(w.out().find("Connected to VORN\nWorker stopped\n"), std::string::npos) << w.out();
  EXPECT_EQ(w.err(), "");
  // The claim it gave up was dropped, not answered: a task created now
  // stays queued.
  const std::string id = create_task(kGpuTask);
  std::this_thread::sleep_for(500ms);  // time for a claim that should not come
  EXPECT_EQ(coordinator_.stderr_text().find("access GET /v1/worker/tasks/claim"), std::string::npos)
      << coordinator_.stderr_text();
  EXPECT_EQ(task_field(id, "status::text"), "queued");
  EXPECT_EQ(task_field(id, "attempts"), "0");
}

TEST_F(WorkerNetwork, ExecutionErrorsAndRejectedResultsAreReported) {
  start_coordinator();
  // Accepted by the coordinator, refused by every worker.
  const std::string refused =
      create_task(R"({"kind":"sha256_batch","payload":{"Input":"x","iterations":1},"priority":5})");
  const std::string wrong =
      create_task(R"({"kind":"vector_add_f32","payload":{"a":[1.5],"b":[2.0]},"max_attempts":1})");
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(dir_ / "id.json", {{"FAKE_RUNNER_MODE", "wrong"}})));
  ASSERT_TRUE(wait_status(wrong, "failed")) << w.out() << w.err();
  ASSERT_TRUE(
      w.wait_err("Task processing error: HTTP status client error (422 Unprocessable "
                 "Entity) for url (" +
                 url() + "/v1/worker/tasks/" + wrong + "/result)\n"))
      << w.err();
  EXPECT_NE(w.err().find("Task processing error: Invalid SHA input\n"), std::string::npos)
      << w.err();
  // The refused task was not reported: it waits for its lease to run out.
  EXPECT_EQ(task_field(refused, "status::text"), "running");
  EXPECT_EQ(w.out().find("Task verified"), std::string::npos);
}

TEST_F(WorkerNetwork, UnknownWorkerTokenOnlySendsHeartbeats) {
  start_coordinator();
  const std::string id_file = dir_ / "id.json";
  std::ofstream(id_file)
      << R"({"worker_id":"00000000-0000-4000-8000-000000000000","token":"nope"})";
  const std::string task =
      create_task(R"({"kind":"sha256_batch","payload":{"input":"x","iterations":1}})");
  WorkerProcess w;
  ASSERT_TRUE(w.start(worker(id_file)));
  const std::string line =
      "Heartbeat error: HTTP status client error (401 Unauthorized) for url (" + url() +
      "/v1/workers/heartbeat)\n";
  ASSERT_TRUE(w.wait_err(line + line, 20s)) << w.err();
  EXPECT_EQ(w.out().find("Received task"), std::string::npos);
  EXPECT_EQ(task_field(task, "status::text"), "queued");
}

// Slots: several tasks at once, each with its own claim, lease and result.

// nvidia-smi's lines for `n` GPUs.
std::string gpus(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    lines += (i > 0 ? "\n" : "") + std::string("NVIDIA GeForce RTX 4090, 24564, 550.54.14");
  }
  return lines;
}

// The lines of `text` that contain `part`.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WorkerSlots : public WorkerNetwork {
 protected:
  // A worker with `slots` slots and `gpu_count` GPUs.
  WorkerProcess::Options slotted(int slots, int gpu_count,
                                 std::map<std::string, std::string> env = {}) {
    env["FAKE_SMI_OUTPUT"] = gpus(gpu_count);
    WorkerProcess::Options o = worker(dir_ / "id.json", std::move(env));
    o.args.insert(o.args.end(), {"--slots", std::to_string(slots)});
    return o;
  }

  std::vector<std::string> create_tasks(int n, const std::string& body = kGpuTask) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(create_task(body));
    return ids;
  }

  // Waits until every task has been received, all before any was verified.
  void expect_all_received_at_once(WorkerProcess& w, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      ASSERT_TRUE(w.wait_out("Received task: " + id + " attempt 1\n")) << w.out() << w.err();
    }
    EXPECT_EQ(w.out().find("Task verified"), std::string::npos) << w.out();
  }
};

TEST_F(WorkerSlots, ThreeTasksRunAtOnceEachRenewingItsOwnLease) {
  // A 10-second lease renewed every 3 seconds; each runner needs 7.
  start_coordinator({{"VORN_LEASE_SECONDS", "10"}, {"VORN_ACCESS_LOG", "1"}});
  const std::vector<std::string> ids = create_tasks(3);
  WorkerProcess w;
  ASSERT_TRUE(w.start(slotted(3, 3, {{"FAKE_RUNNER_DELAY_MS", "7000"}})));
  expect_all_received_at_once(w, ids);
  for (const std::string& id : ids) {
    ASSERT_TRUE(wait_status(id, "succeeded", 40s)) << id << "\n" << w.out() << w.err();
    EXPECT_EQ(task_field(id, "result::text"), "[1.75, -2.0]");
    EXPECT_EQ(task_field(id, "attempts"), "1");
  }
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM task_events WHERE event_type = 'lease_expired'"), "0");
  EXPECT_EQ(db_.scalar("SELECT tasks_completed FROM workers"), "3");
  EXPECT_EQ(w.err(), "");

  // Each lease was renewed by its own slot (the runner outlived the lease),
  // while the worker's heartbeat went out once for all: at the start and
  // at most once more in the 20 s that follow.
  const std::string log = coordinator_.stderr_text();
  for (const std::string& id : ids) {
    EXPECT_GE(count_of(log, "access POST /v1/worker/tasks/" + id + "/lease 200"), 2u) << log;
  }
  EXPECT_LE(count_of(log, "access POST /v1/workers/heartbeat 200"), 2u) << log;
}

TEST_F(WorkerSlots, LostLeaseDiscardsOnlyItsOwnTask) {
  start_coordinator({{"VORN_LEASE_SECONDS", "10"}});
  const std::vector<std::string> ids = create_tasks(3);
  WorkerProcess w;
  ASSERT_TRUE(w.start(slotted(3, 3, {{"FAKE_RUNNER_DELAY_MS", "7000"}})));
  expect_all_received_at_once(w, ids);
  // Someone else's lease now: its next renewal is answered 409.
  const std::string& lost = ids[1];
  db_.exec("UPDATE tasks SET lease_token = gen_random_uuid() WHERE id = $1", {lost});

  for (const std::string& id : {ids[0], ids[2]}) {
    ASSERT_TRUE(wait_status(id, "succeeded", 40s)) << id << "\n" << w.out() << w.err();
    EXPECT_TRUE(w.wait_out("Task verified: " + id + "\n"));
  }
  ASSERT_TRUE(w.wait_err("Task processing error: Lease lost; result discarded\n"))
      << w.out() << w.err();
  EXPECT_EQ(w.err(), "Task processing error: Lease lost; result discarded\n");
  EXPECT_EQ(w.out().find("Task verified: " + lost), std::string::npos) << w.out();
  EXPECT_EQ(task_field(lost, "status::text"), "running");
  EXPECT_EQ(task_field(lost, "result"), std::nullopt);
}

TEST_F(WorkerSlots, StopFinishesOrHandsBackEveryTaskInHand) {
  start_coordinator();
  // Two runners end within the grace period; the third, on one element,
  // would take a minute.
  const std::vector<std::string> quick = create_tasks(2);
  const std::string slow =
      create_task(R"({"kind":"vector_add_f32","payload":{"a":[7.0],"b":[1.0]}})");
  const std::string log = dir_ / "runner.log";
  WorkerProcess::Options o = slotted(3, 3,
                                     {{"FAKE_RUNNER_DELAY_MS", "3000"},
                                      {"FAKE_RUNNER_DELAY_MS_1", "60000"},
                                      {"FAKE_RUNNER_LOG", log}});
  o.args.insert(o.args.end(), {"--grace-period", "10"});
  WorkerProcess w;
  ASSERT_TRUE(w.start(o));
  expect_all_received_at_once(w, {quick[0], quick[1], slow});
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);

  EXPECT_EQ(w.wait_exit(30s), 0) << w.out() << w.err();
  const std::string out = w.out();
  for (const std::string& id : {quick[0], quick[1], slow}) {
    EXPECT_EQ(count_of(out, "Finishing task before stopping: " + id + "\n"), 1u) << out;
  }
  for (const std::string& id : quick) {
    EXPECT_NE(out.find("Task verified: " + id + "\n"), std::string::npos) << out;
    EXPECT_EQ(task_field(id, "status::text"), "succeeded");
  }
  EXPECT_NE(out.find("Task released: " + slow + "\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "Worker stopped\n"), 1u) << out;
  EXPECT_EQ(out.substr(out.size() - 15), "Worker stopped\n") << out;
  EXPECT_EQ(w.err(), "");
  EXPECT_EQ(db_.scalar("SELECT concat_ws('|', status, attempts, lease_token IS NULL) FROM tasks "
                       "WHERE id = $1",
                       {slow}),
            "queued|0|t");
  // Every runner has ended, the slow one killed.
  std::istringstream runs(slurp(log));
  int ended = 0;
  for (std::string word, mode, inherited; runs >> word >> mode;) {
    pid_t pid = 0;
    runs >> pid >> inherited;
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 5s)) << pid;
    ++ended;
  }
  EXPECT_EQ(ended, 4);  // the probe and the three tasks
}

TEST_F(WorkerSlots, GpuTasksRunOnePerGpu) {
  start_coordinator();
  struct Case {
    int gpus;
    std::string most_at_once;
  };
  for (const Case& c : {Case{1, "1"}, Case{2, "2"}}) {
    const std::vector<std::string> ids = create_tasks(4);
    const std::string busy = dir_ / ("busy-" + std::to_string(c.gpus));
    fs::create_directories(busy);
    WorkerProcess w;
    ASSERT_TRUE(w.start(
        slotted(4, c.gpus, {{"FAKE_RUNNER_DELAY_MS", "3000"}, {"FAKE_RUNNER_BUSY_DIR", busy}})));
    expect_all_received_at_once(w, ids);
    for (const std::string& id : ids) {
      ASSERT_TRUE(wait_status(id, "succeeded", 40s)) << id << "\n" << w.out() << w.err();
    }
    w.kill();
    // Four runs, never more at once than there are GPUs, and as many as that.
    std::istringstream counts(slurp(busy + "/busy"));
    std::vector<std::string> seen{std::istream_iterator<std::string>(counts), {}};
    ASSERT_EQ(seen.size(), 4u) << c.gpus;
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), c.most_at_once) << c.gpus;
    EXPECT_EQ(w.err(), "");
  }
}

}  // namespace
}  // namespace vorn::worker::test
