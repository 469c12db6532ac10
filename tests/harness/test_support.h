// Support for integration tests against the real PostgreSQL and Redis that
// the CTest fixture (harness_start / harness_stop) runs for the whole test
// run, and against the real bin/vorn-coordinator. See README.md.
//
// Nothing here is thread-safe unless said otherwise; use each object from one
// test thread. The HTTP client is in support/http_client.h.
#ifndef VORN_TESTS_HARNESS_TEST_SUPPORT_H_
#define VORN_TESTS_HARNESS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/silent_server.h"
#include "support/socket_stats.h"
#include "support/sync.h"

namespace vorn::test {

using namespace std::chrono_literals;

// Addresses written by harness_start to <build>/harness/env.
struct HarnessEnv {
  std::string pg_host;  // 127.0.0.1
  int pg_port = 0;
  std::string pg_user;       // superuser, trust authentication
  std::string pg_template;   // database with schema/schema.sql applied
  std::string pg_admin_url;  // URL of the "postgres" database
  std::string pg_bin;        // folder of initdb, psql, ...
  std::string redis_addr;    // host:port of the shared redis-server
  std::string redis_server;  // path of the redis-server program
};

// The harness environment, read once. Aborts the process with a clear message
// when the file is missing (the test was run without the fixture).
const HarnessEnv& Harness();

// Path of the coordinator binary under test (from CMake).
std::string CoordinatorBinary();

// A fresh database created from the schema template, dropped (with FORCE) on
// destruction. The coordinator's migration is not applied; a coordinator
// started on it applies it, or call migrate().
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // postgresql://user@host:port/name, for DATABASE_URL.
  const std::string& url() const { return url_; }

  // Runs `sql` with parameters on the test's own connection. Fails the
  // current test (ADD_FAILURE) when the statement fails, and returns the
  // Result either way.
  db::Result exec(const std::string& sql, std::initializer_list<db::Param> params = {});
  // The first column of the first row as text, or nullopt for NULL / no row.
  std::optional<std::string> scalar(const std::string& sql,
                                    std::initializer_list<db::Param> params = {});
  // Applies the coordinator's start-up migration (for tests without a
  // coordinator process).
  void migrate();
  db::Connection& connection() { return *conn_; }

 private:
  std::string name_;
  std::string url_;
  std::unique_ptr<db::Connection> conn_;
};

// Turns a fresh test database into one made by the release before
// 'cancelled' and the indexes over parts of the tasks: its status type
// without 'cancelled', the claim and lease indexes of that day, no index
// with a condition on the status. For tests of the start-up migration.
void MakeEarlierReleaseDatabase(TestDatabase& db);

// The task counts by status and kind as "status/kind=n" items in order: as
// the database keeps them (table task_counts), and as the tasks stored say.
// Equal whenever every change to tasks kept them right.
std::string KeptCounts(TestDatabase& db);
std::string StoredCounts(TestDatabase& db);

// The queued tasks with what claims route and order them by, as the claim
// queue (table task_queue) holds them and as the tasks stored say. Equal
// whenever every change to tasks kept the queue right.
std::string KeptQueue(TestDatabase& db);
std::string StoredQueue(TestDatabase& db);

// The messages of a coordinator log's lines, without their
// "YYYY/MM/DD HH:MM:SS " time stamps; a line without one fails the test.
std::vector<std::string> LogMessages(const std::string& log);

// A running bin/vorn-coordinator process with captured standard error.
class CoordinatorProcess {
 public:
  struct Options {
    // Variables set for the child on top of the inherited environment. An
    // entry with an empty value is set to the empty string; names listed in
    // `unset` are removed.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    // Wait for the "VORN coordinator listening on" line in start().
    bool wait_listening = true;
    std::chrono::milliseconds start_timeout = 20s;
  };

  // Environment that start_for() sets: DATABASE_URL of `db`, VORN_API_TOKEN
  // "test-api-token", VORN_ENROLLMENT_TOKEN "test-enrollment-token",
  // LISTEN_ADDR 127.0.0.1:<free port>; REDIS_ADDR is removed unless given.
  static constexpr const char* kApiToken = "test-api-token";
  static constexpr const char* kEnrollmentToken = "test-enrollment-token";

  CoordinatorProcess() = default;
  ~CoordinatorProcess();  // stop()
  CoordinatorProcess(const CoordinatorProcess&) = delete;
  CoordinatorProcess& operator=(const CoordinatorProcess&) = delete;

  // Starts the binary with exactly `options`. Returns false when the process
  // could not be spawned or (with wait_listening) exited or did not log the
  // listening line in time; stderr() then tells why.
  bool start(const Options& options);
  // Starts against `db` with the defaults above, `extra` overriding them.
  // Retries on another port when the chosen one was taken meanwhile.
  bool start_for(const TestDatabase& db, std::map<std::string, std::string> extra = {});

  // Port from LISTEN_ADDR (0 when it was not set).
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  bool running();

  // Everything written to standard error so far.
  std::string stderr_text();
  // Waits until standard error contains `text`; false on time-out.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = 10s);

  // Sends `sig` (SIGTERM by default) and waits for the exit; returns the
  // exit status (128 + signal when killed, -1 on time-out, after which the
  // process is killed). Harmless when not running.
  int stop(int sig = 15, std::chrono::milliseconds timeout = 15s);
  // Waits for the process to exit by itself; same result as stop().
  int wait_exit(std::chrono::milliseconds timeout = 15s);
  void send_signal(int sig);

 private:
  ChildProcess process_;
  int port_ = 0;
  std::string start_error_;  // why start() failed before the process ran
};

// Options for a coordinator on `database_url` that needs no Redis and does
// not wait for the port: for starts that are meant to fail.
CoordinatorProcess::Options BaseOptions(const std::string& database_url);

// Starts the process, which must stop by itself with status 1 after logging
// exactly one line (a failed expectation otherwise); returns that line.
std::string FatalMessage(const CoordinatorProcess::Options& o);

// Subscribes to `channel` on a Redis server and collects its messages on a
// background thread. Subscribed when the constructor returns.
class RedisSubscriber {
 public:
  explicit RedisSubscriber(const std::string& addr, const std::string& channel = "vorn:tasks");
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  bool ok() const { return ok_; }
  // The next message, waiting up to `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  // Messages that arrive until none has come for `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = 300ms);

 private:
  void reader_loop();
  bool ok_ = false;
  void* ctx_ = nullptr;  // redisContext
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
};

// Helpers for the worker-facing API.
struct EnrolledWorker {
  std::string id;
  std::string token;
};
// Enrols a worker through POST /v1/workers/register with the given
// capabilities; ADD_FAILURE and empty fields on a non-201 reply.
EnrolledWorker EnrollWorker(const HttpClient& client, const std::vector<std::string>& capabilities,
                            const std::string& name = "test-worker");

// A top-level member of a JSON object reply: a string's decoded text, any
// other value's raw JSON text; nullopt when absent or the text is no JSON.
std::optional<std::string> JsonMember(const std::string& json, const std::string& key);

}  // namespace vorn::test

#endif  // VORN_TESTS_HARNESS_TEST_SUPPORT_H_
