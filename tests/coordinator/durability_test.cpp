// Which commits wait for the WAL flush, and what a database crash under load
// leaves: each test runs a PostgreSQL cluster of its own, durable, which it
// reconfigures, stops at once and starts again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/test_support.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A throw-away cluster with fsync and synchronous commit on, removed on
// destruction.
class PrivateCluster {
 public:
  PrivateCluster() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-durability.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    // The server refuses to run as root.
    if (geteuid() == 0 && chown(dir_.c_str(), 65534, 65534) != 0) return;
    port_ = FreePort();
    ok_ = Run({Harness().pg_bin + "/initdb", "-D", dir_ + "/data", "-U", "vorn", "--auth=trust",
               "-E", "UTF8", "--locale=C.UTF-8"}) &&
          Start() && CreateDatabase();
  }
  ~PrivateCluster() {
    if (dir_.empty()) return;
    Run({Harness().pg_bin + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool ok() const { return ok_; }
  std::string log() { return ReadAll(dir_ + "/setup.log") + ReadAll(dir_ + "/server.log"); }
  std::string url() const {
    return "postgresql://vorn@127.0.0.1:" + std::to_string(port_) + "/vorn";
  }

  bool Start() {
    return Run({Harness().pg_bin + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                "-w", "-t", "120", "-o",
                "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                    " -c unix_socket_directories=" + dir_ +
                    " -c timezone=UTC -c fsync=on -c synchronous_commit=on",
                "start"});
  }
  // What a power cut does to the server: no checkpoint, no flush of what
  // asynchronous commits left in the WAL buffers.
  bool Crash() {
    return Run({Harness().pg_bin + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "-t",
                "60", "stop"});
  }

  std::unique_ptr<db::Connection> Connect() const {
    db::Status st;
    return db::Connection::Open(url(), &st);
  }

 private:
  std::vector<std::string> AsServer(std::vector<std::string> argv) const {
    if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    return argv;
  }
  bool Run(const std::vector<std::string>& argv) {
    return RunToEnd(AsServer(argv), dir_ + "/setup.log", 150s) == 0;
  }
  bool CreateDatabase() {
    db::Status st;
    auto admin = db::Connection::Open(
        "postgresql://vorn@127.0.0.1:" + std::to_string(port_) + "/postgres", &st);
    if (!admin || !admin->exec_sql("CREATE DATABASE vorn").ok()) return false;
    auto conn = Connect();
    return conn && conn->exec_script(ReadAll(VORN_SOURCE_DIR "/schema/schema.sql")).ok();
  }

  std::string dir_;
  int port_ = 0;
  bool ok_ = false;
};

std::string Scalar(db::Connection& c, const std::string& sql) {
  db::Result r = c.exec_sql(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error();
  return r.ok() && r.rows() > 0 ? std::string(r.get(0, 0)) : std::string();
}

HttpResponse Post(int port, const std::string& target, const std::string& body,
                  const std::string& token) {
  return HttpClient(port).post(target, body, token);
}

std::string ShaTask(const std::string& input) {
  return R"({"kind":"sha256_batch","payload":{"input":")" + input + R"(","iterations":3}})";
}

std::string LeaseBody(const std::string& lease) {
  return R"({"lease_token":")" + lease + "\"}";
}

// With a synchronous standby named that never connects, a commit that waits
// for its WAL flush waits (wait event "SyncRep") until it is cancelled, and
// then stands; one that does not wait never shows it.
TEST(DurabilityTest, OnlyClaimsCommitWithoutWaitingForTheFlush) {
  PrivateCluster pg;
  ASSERT_TRUE(pg.ok()) << pg.log();
  CoordinatorProcess c;
  CoordinatorProcess::Options o = BaseOptions(pg.url());
  o.wait_listening = true;
  ASSERT_TRUE(c.start(o)) << c.stderr_text();
  HttpClient api(c.port());
  EnrolledWorker w = EnrollWorker(api, {"cpu", "sha256_batch"});
  ASSERT_EQ(api.post("/v1/tasks", ShaTask("one"), CoordinatorProcess::kApiToken).status, 201);

  auto watcher = pg.Connect();
  auto prober = pg.Connect();
  ASSERT_TRUE(watcher && prober);
  ASSERT_TRUE(watcher->exec_script("CREATE TABLE probe (n integer)").ok());
  ASSERT_TRUE(watcher->exec_sql("ALTER SYSTEM SET synchronous_standby_names = 'nobody'").ok());
  ASSERT_TRUE(watcher->exec_sql("SELECT pg_reload_conf()").ok());

  // Runs `work` while watching the sessions; whether a statement like
  // `query` waited for the flush. Every such wait is cancelled as soon as seen.
  auto waitedForFlush = [&](const std::function<void()>& work, const std::string& query) {
    auto done = std::async(std::launch::async, work);
    bool waited = false;
    do {
      db::Result r = watcher->exec_sql(
          "SELECT count(*) FILTER (WHERE query LIKE $1), count(pg_cancel_backend(pid)) "
          "FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND pid <> pg_backend_pid()",
          {query});
      waited = waited || (r.ok() && r.get(0, 0) != "0");
    } while (done.wait_for(5ms) != std::future_status::ready);
    done.get();
    return waited;
  };
  // The checkpointer takes the setting over in its own time.
  ASSERT_TRUE(PollUntil(
      [&] {
        return waitedForFlush([&] { prober->exec_sql("INSERT INTO probe VALUES (1)"); },
                              "INSERT INTO probe VALUES (1)");
      },
      60s, 50ms));
  // A transaction's COMMIT, or a statement on its own.
  auto request = [&](const std::function<HttpResponse()>& send, int expected,
                     const std::string& statement = "COMMIT") {
    return waitedForFlush(
        [&] {
          HttpResponse r = send();
          EXPECT_EQ(r.status, expected) << r.body;
        },
        statement);
  };

  std::string task;
  std::string lease;
  auto claim = [&] {
    HttpResponse r = api.get("/v1/worker/tasks/claim", w.token);
    task = JsonMember(r.body, "task_id").value_or("");
    lease = JsonMember(r.body, "lease_token").value_or("");
    return r;
  };
  EXPECT_FALSE(request(claim, 200)) << "claim";
  // A lost renewal could take a live lease from a worker, and a lost release
  // would cost the task an attempt: both wait.
  EXPECT_TRUE(request(
      [&] {
        return Post(c.port(), "/v1/worker/tasks/" + task + "/lease", LeaseBody(lease), w.token);
      },
      200, "UPDATE tasks SET lease_expires_at%"))
      << "renewal";
  EXPECT_TRUE(request(
      [&] {
        return Post(c.port(), "/v1/worker/tasks/" + task + "/release", LeaseBody(lease), w.token);
      },
      200, "WITH earlier AS%"))
      << "release";
  EXPECT_FALSE(request(claim, 200)) << "claim after a release";

  // The durable ones wait.
  EXPECT_TRUE(request(
      [&] {
        return Post(c.port(), "/v1/worker/tasks/" + task + "/result",
                    R"({"lease_token":")" + lease + R"(","result":")" +
                        computeSHA256Batch("one", 3) + "\"}",
                    w.token);
      },
      200))
      << "result";
  EXPECT_TRUE(request(
      [&] { return Post(c.port(), "/v1/tasks", ShaTask("two"), CoordinatorProcess::kApiToken); },
      201))
      << "creation";
  EXPECT_EQ(Scalar(*watcher, "SELECT count(*) FROM tasks WHERE status = 'succeeded'"), "1");
}

// Workers claim and submit and an operator creates tasks while PostgreSQL
// stops at once and starts again. Whatever the coordinator answered 201 or
// 200 for is there afterwards, and every task ends succeeded exactly once:
// a claim the crash lost puts its task back in the queue and its worker's
// result is refused, it is not accepted twice.
TEST(DurabilityTest, ACrashLosesNothingThatWasAccepted) {
  PrivateCluster pg;
  ASSERT_TRUE(pg.ok()) << pg.log();
  CoordinatorProcess c;
  CoordinatorProcess::Options o = BaseOptions(pg.url());
  o.wait_listening = true;
  // A claim whose reply was lost leaves a lease nobody holds: keep it short.
  o.env["VORN_LEASE_SECONDS"] = "10";
  ASSERT_TRUE(c.start(o)) << c.stderr_text();
  const int port = c.port();
  HttpClient api(port);

  constexpr int kWorkers = 6;
  constexpr int kPreloaded = 300;
  constexpr int kCreatedDuring = 150;
  for (int i = 0; i < kPreloaded; ++i) {
    ASSERT_EQ(
        api.post("/v1/tasks", ShaTask("pre" + std::to_string(i)), CoordinatorProcess::kApiToken)
            .status,
        201);
  }
  std::vector<EnrolledWorker> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(EnrollWorker(api, {"cpu", "sha256_batch"}));

  struct Accepted {
    std::string task;
    std::string lease;
    std::string hash;
  };
  std::mutex mu;
  std::vector<Accepted> accepted;
  std::vector<std::string> created;
  std::vector<std::string> claimedLeases;
  std::vector<std::string> oddReplies;
  std::atomic<bool> stop{false};
  std::atomic<bool> creatorDone{false};

  auto note = [&](const std::string& what, const HttpResponse& r) {
    std::lock_guard<std::mutex> lock(mu);
    oddReplies.push_back(what + " " + std::to_string(r.status) + " " + r.body);
  };
  auto work = [&](const EnrolledWorker& w) {
    HttpConnection http(port, 20s);
    const HttpHeaders auth{{"Authorization", "Bearer " + w.token}};
    while (!stop) {
      HttpResponse r = http.get("/v1/worker/tasks/claim", auth);
      if (r.status == 204) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (r.status != 200) {  // the database is away
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const std::string task = JsonMember(r.body, "task_id").value_or("");
      const std::string lease = JsonMember(r.body, "lease_token").value_or("");
      std::optional<std::string> payload = JsonMember(r.body, "payload");
      std::string input = payload ? JsonMember(*payload, "input").value_or("") : "";
      {
        std::lock_guard<std::mutex> lock(mu);
        claimedLeases.push_back(lease);
      }
      const std::string body =
          R"({"lease_token":")" + lease + R"(","result":")" + computeSHA256Batch(input, 3) + "\"}";
      // The same result again until the coordinator decides; 409 when the
      // lease is gone (the crash took the claim, or it expired meanwhile).
      while (!stop) {
        HttpResponse s = http.post("/v1/worker/tasks/" + task + "/result", body, auth);
        if (s.status == 200) {
          std::lock_guard<std::mutex> lock(mu);
          accepted.push_back({task, lease, JsonMember(s.body, "result_hash").value_or("")});
          break;
        }
        if (s.status == 409) break;
        if (s.status != 0 && s.status != 500) {
          note("result", s);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
  };
  std::vector<std::thread> threads;
  for (const EnrolledWorker& w : workers) threads.emplace_back(work, std::cref(w));
  threads.emplace_back([&] {
    HttpConnection http(port, 20s);
    const HttpHeaders auth{
        {"Authorization", std::string("Bearer ") + CoordinatorProcess::kApiToken}};
    for (int i = 0; i < kCreatedDuring && !stop; ++i) {
      HttpResponse r = http.post("/v1/tasks", ShaTask("during" + std::to_string(i)), auth);
      if (r.status == 201) {
        std::lock_guard<std::mutex> lock(mu);
        created.push_back(JsonMember(r.body, "task_id").value_or(""));
      } else if (r.status != 0 && r.status != 500) {
        note("creation", r);
      }
      std::this_thread::sleep_for(5ms);
    }
    creatorDone = true;
  });
  auto acceptedSoFar = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return accepted.size();
  };

  // The crash comes in the middle of the drain, with creations under way.
  const bool midway = PollUntil([&] { return acceptedSoFar() >= kPreloaded / 3; }, 120s);
  const bool crashed = midway && pg.Crash();
  const bool restarted = crashed && pg.Start();
  auto check = pg.Connect();
  auto unfinished = [&] {
    return creatorDone &&
           Scalar(*check, "SELECT count(*) FROM tasks WHERE status <> 'succeeded'") == "0";
  };
  // A lease the crash left with nobody runs out within 10 s, and the reaper
  // comes every 5 s.
  const bool drained = restarted && check && PollUntil(unfinished, 180s, 100ms);
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(midway);
  ASSERT_TRUE(crashed) << pg.log();
  ASSERT_TRUE(restarted) << pg.log();
  ASSERT_TRUE(drained) << Scalar(*check,
                                 "SELECT string_agg(status::text || ' ' || n, ', ') FROM "
                                 "(SELECT status, count(*) n FROM tasks GROUP BY 1) s");
  EXPECT_EQ(oddReplies, std::vector<std::string>());

  // Every task created, before or during the crash, is there and succeeded
  // once: one succeeded attempt, one "succeeded" event.
  for (const std::string& id : created) {
    EXPECT_EQ(Scalar(*check, "SELECT status FROM tasks WHERE id = '" + id + "'"), "succeeded")
        << id;
  }
  EXPECT_GE(std::stoi(Scalar(*check, "SELECT count(*) FROM tasks")),
            kPreloaded + static_cast<int>(created.size()));
  EXPECT_EQ(Scalar(*check,
                   "SELECT count(*) FROM tasks t WHERE 1 <> (SELECT count(*) FROM task_attempts a "
                   "WHERE a.task_id = t.id AND a.status = 'succeeded') OR 1 <> (SELECT count(*) "
                   "FROM task_events e WHERE e.task_id = t.id AND e.event_type = 'succeeded')"),
            "0");
  // Every result answered 200 is the one stored, under the lease it came with.
  std::set<std::string> tasksAccepted;
  for (const Accepted& a : accepted) {
    EXPECT_TRUE(tasksAccepted.insert(a.task).second) << "accepted twice: " << a.task;
    EXPECT_EQ(Scalar(*check,
                     "SELECT t.result_hash || ' ' || a.status || ' ' || a.result_hash "
                     "FROM tasks t JOIN task_attempts a ON a.task_id = t.id "
                     "WHERE t.id = '" +
                         a.task + "' AND a.lease_token = '" + a.lease + "'"),
              a.hash + " succeeded " + a.hash)
        << a.task;
  }
  // For the record: claims answered 200 that the crash took back.
  size_t lost = 0;
  for (const std::string& lease : claimedLeases) {
    lost += Scalar(*check,
                   "SELECT count(*) FROM task_attempts WHERE lease_token = '" + lease + "'") == "0";
  }
  std::cout << accepted.size() << " results accepted, " << created.size()
            << " tasks created during the run, " << lost << " of " << claimedLeases.size()
            << " claims lost in the crash\n";
}

}  // namespace
}  // namespace vorn::test
