// The real vorn-coordinator process: start-up checks and their order, the
// migration, the health check, signals and the graceful shutdown.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_support.h"
#include "support/http_client.h"
#include "support/process.h"
#include "vorn/build_info.h"

namespace vorn::test {
namespace {

// A database without the base tables.
class EmptyDatabase {
 public:
  // The process id keeps names apart between test processes running side by side, the counter
  // between instances within one process.
  EmptyDatabase()
      : name_("frame_empty_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)) {
    // template0 is PostgreSQL's pristine template, so nothing that was added to template1 can slip
    // into the new database.
    admin("CREATE DATABASE " + name_ + " TEMPLATE template0");
  }
  // FORCE ends sessions still connected, which would otherwise make the drop fail.
  ~EmptyDatabase() { admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  std::string url() const {
    const HarnessEnv& h = Harness();
    return "postgresql://" + h.pg_user + "@" + h.pg_host + ":" + std::to_string(h.pg_port) + "/" +
           name_;
  }

 private:
  // A function returning void, because the ASSERT macros cannot be used in a constructor or
  // destructor. A failure leaves only this function: the test is marked as failed but goes on.
  static void admin(const std::string& sql) {
    db::Status st;
    auto conn = db::Connection::Open(Harness().pg_admin_url, &st);
    ASSERT_TRUE(conn) << st.message();
    db::Result r = conn->exec_script(sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  static inline int counter_ = 0;
  std::string name_;
};

TEST(CoordinatorStartup, RequiredSettings) {
  TestDatabase db;
  struct Case {
    std::vector<std::string> unset;
    std::map<std::string, std::string> set;
    std::string want;
  };
  // An empty value counts as a missing one. The third case lacks both settings and pins the order
  // of the checks: the database URL is reported first.
  const Case cases[] = {
      {{"DATABASE_URL"}, {}, "DATABASE_URL is required"},
      {{}, {{"DATABASE_URL", ""}}, "DATABASE_URL is required"},
      {{"DATABASE_URL", "VORN_API_TOKEN"}, {}, "DATABASE_URL is required"},
      {{"VORN_API_TOKEN"}, {}, "API and enrollment tokens are required"},
      {{}, {{"VORN_ENROLLMENT_TOKEN", ""}}, "API and enrollment tokens are required"},
  };
  for (const Case& c : cases) {
    CoordinatorProcess::Options o = BaseOptions(db.url());
    for (const auto& name : c.unset) {
      // Taken out of the options and named as unset as well, so that a value in the test's own
      // environment cannot take its place.
      o.env.erase(name);
      o.unset.push_back(name);
    }
    for (const auto& [k, v] : c.set) o.env[k] = v;
    EXPECT_EQ(FatalMessage(o), c.want);
  }
}

TEST(CoordinatorStartup, DatabaseProblemsStopBeforeTheLeaseCheck) {
  // A bad lease setting is only reported once the database is usable, so
  // each of these fails at its own step even with VORN_LEASE_SECONDS=abc.
  CoordinatorProcess::Options o = BaseOptions("host=127.0.0.1 nonsense=1");
  // Stays set for all three launches below. If the lease check ran earlier, its message would
  // replace the ones expected here.
  o.env["VORN_LEASE_SECONDS"] = "abc";
  std::string pool_error = FatalMessage(o);
  // The message has to name the unknown connection keyword, which shows that the URL was refused
  // as such and no connection was the problem.
  EXPECT_NE(pool_error.find("nonsense"), std::string::npos) << pool_error;

  const int closed_port = FreePort();
  o.env["DATABASE_URL"] = "postgresql://vorn@127.0.0.1:" + std::to_string(closed_port) + "/vorn";
  std::string ping_error = FatalMessage(o);
  EXPECT_NE(ping_error.find(std::to_string(closed_port)), std::string::npos) << ping_error;

  EmptyDatabase empty;
  // This database accepts connections, so start-up gets past the previous step and fails on the
  // tasks table that the migration expects to find.
  o.env["DATABASE_URL"] = empty.url();
  std::string migration_error = FatalMessage(o);
  EXPECT_EQ(migration_error.rfind("task routing migration: ", 0), 0u) << migration_error;
  EXPECT_NE(migration_error.find("tasks"), std::string::npos) << migration_error;
}

TEST(CoordinatorStartup, LeaseSecondsOutOfRangeOrMalformed) {
  TestDatabase db;
  // 9 and 3601 lie just outside the range; the others are no number, a number with a unit, one
  // with a leading blank, and a negative one. All share one message.
  for (const char* value : {"9", "3601", "abc", "60s", " 60", "-60"}) {
    CoordinatorProcess::Options o = BaseOptions(db.url());
    o.env["VORN_LEASE_SECONDS"] = value;
    EXPECT_EQ(FatalMessage(o), "VORN_LEASE_SECONDS must be between 10 and 3600")
        << "'" << value << "'";
  }
  // Both bounds belong to the range, and a plus sign or a leading zero is accepted. An empty value
  // starts too: it is not treated as malformed.
  for (const char* value : {"10", "3600", "+60", "060", ""}) {
    CoordinatorProcess c;
    ASSERT_TRUE(c.start_for(db, {{"VORN_LEASE_SECONDS", value}}))
        << value << ": " << c.stderr_text();
    EXPECT_EQ(c.stop(), 0);
  }
}

TEST(CoordinatorStartup, MigrationRunsOnceAndChangesNothingTheSecondTime) {
  TestDatabase db;
  // Folds the columns, indexes and constraints of tasks and the labels of its status type into one
  // string, so that two schemas can be compared with a single equality. The entries are sorted,
  // since the catalogs promise no row order.
  const std::string snapshot_sql =
      "SELECT string_agg(x, ' | ' ORDER BY x) FROM ("
      " SELECT column_name || ':' || data_type AS x FROM information_schema.columns"
      "  WHERE table_name = 'tasks'"
      " UNION ALL SELECT indexdef FROM pg_indexes WHERE tablename = 'tasks'"
      " UNION ALL SELECT conname || ':' || pg_get_constraintdef(oid) FROM pg_constraint"
      "  WHERE conrelid = 'tasks'::regclass"
      " UNION ALL SELECT 'task_status:' || string_agg(enumlabel::text, ',' ORDER BY enumsortorder)"
      "  FROM pg_enum WHERE enumtypid = 'task_status'::regtype) s";
  const auto before = db.scalar(snapshot_sql);

  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db)) << c.stderr_text();
  EXPECT_EQ(c.stop(), 0);
  const auto first = db.scalar(snapshot_sql);
  // Guards the comparison at the end: if the first run changed nothing, an unchanged second run
  // would prove nothing.
  EXPECT_NE(first, before);
  EXPECT_EQ(db.scalar("SELECT data_type FROM information_schema.columns WHERE table_name = 'tasks'"
                      " AND column_name = 'target_worker_id'"),
            "uuid");
  EXPECT_EQ(db.scalar("SELECT data_type FROM information_schema.columns WHERE table_name = 'tasks'"
                      " AND column_name = 'idempotency_key'"),
            "text");
  // The pattern ends at the column list, so an index with a WHERE clause would not match. Tasks
  // without a key do not collide, as a unique index treats NULLs as distinct.
  EXPECT_EQ(
      db.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_tasks_idempotency_key'"
                " AND indexdef LIKE 'CREATE UNIQUE INDEX%(idempotency_key)'"),
      "1");
  // Without a trailing wildcard the pattern also rules out an ON DELETE action.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_constraint WHERE conrelid = 'tasks'::regclass"
                      " AND contype = 'f' AND pg_get_constraintdef(oid) LIKE"
                      " 'FOREIGN KEY (target_worker_id) REFERENCES workers(id)'"),
            "1");
  EXPECT_EQ(db.scalar("SELECT string_agg(enumlabel::text, ',' ORDER BY enumsortorder) FROM pg_enum"
                      " WHERE enumtypid = 'task_status'::regtype"),
            "queued,running,succeeded,failed,cancelled");

  ASSERT_TRUE(c.start_for(db)) << c.stderr_text();
  EXPECT_EQ(c.stop(), 0);
  EXPECT_EQ(db.scalar(snapshot_sql), first);
  // Only the coordinator's own lines reach the log, server notices included.
  EXPECT_EQ(LogMessages(c.stderr_text()).size(), 2u) << c.stderr_text();
}

TEST(CoordinatorStartup, MigrationIsAllOrNothing) {
  // Duplicate keys make the unique index fail after the two columns were
  // added; sent as one request, the whole script is rolled back.
  TestDatabase db;
  // A database made before 'cancelled' was in the base schema, which the
  // migration adds it to, with the indexes of its day.
  MakeEarlierReleaseDatabase(db);
  // Adds the column ahead of the migration but without its unique index; otherwise the duplicate
  // keys could not be inserted.
  db.exec("ALTER TABLE tasks ADD COLUMN idempotency_key TEXT");
  for (int i = 0; i < 2; ++i) {
    db.exec(
        "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority,"
        " max_attempts, idempotency_key) VALUES ('sha256_batch', 'cpu', '{}', 'h', 0, 1, 'dup')");
  }
  std::string message = FatalMessage(BaseOptions(db.url()));
  EXPECT_EQ(message.rfind("task routing migration: ", 0), 0u) << message;
  // This column, the new label and the new relations checked below must all be absent, although
  // only the unique index failed.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'tasks'"
                      " AND column_name = 'target_worker_id'"),
            "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_enum WHERE enumtypid = 'task_status'::regtype"
                      " AND enumlabel = 'cancelled'"),
            "0");
  // to_regclass gives NULL for an unknown name where a cast would raise an error. The old
  // idx_tasks_claim has to be still there: a script that was only partly undone could have lost
  // it.
  EXPECT_EQ(db.scalar("SELECT to_regclass('task_counts') IS NULL AND "
                      "to_regclass('idx_tasks_queued') IS NULL AND "
                      "to_regclass('idx_tasks_claim') IS NOT NULL"),
            "t");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_tasks_finished'"),
            "0");
}

TEST(CoordinatorProcess, DefaultListenAddress) {
  TestDatabase db;
  CoordinatorProcess::Options o = BaseOptions(db.url());
  o.env.erase("LISTEN_ADDR");
  o.unset.push_back("LISTEN_ADDR");
  CoordinatorProcess c;
  // The result is not checked, because a process that finds the port taken is an accepted outcome
  // here. The first complete log line decides which branch applies.
  c.start(o);
  ASSERT_TRUE(c.wait_for_stderr("\n", 20s)) << c.stderr_text();
  std::vector<std::string> m = LogMessages(c.stderr_text());
  ASSERT_FALSE(m.empty());
  // Port 8080 may be taken on this machine; then the bind error is all.
  if (m[0].find("bind:") != std::string::npos) {
    EXPECT_EQ(m[0], "listen tcp 127.0.0.1:8080: bind: address already in use");
    EXPECT_EQ(c.wait_exit(), 1);
  } else {
    EXPECT_EQ(m[0], "VORN coordinator listening on 127.0.0.1:8080");
    HttpResponse r = Http(8080, "GET", "/healthz");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(c.stop(), 0);
  }
}

TEST(CoordinatorProcess, AddressInUse) {
  TestDatabase db;
  CoordinatorProcess first;
  ASSERT_TRUE(first.start_for(db)) << first.stderr_text();
  const std::string addr = "127.0.0.1:" + std::to_string(first.port());

  CoordinatorProcess::Options o = BaseOptions(db.url());
  o.env["LISTEN_ADDR"] = addr;
  CoordinatorProcess second;
  second.start(o);
  EXPECT_EQ(second.wait_exit(20s), 1);
  // Nothing claims to listen on a port it could not bind.
  EXPECT_EQ(LogMessages(second.stderr_text()),
            (std::vector<std::string>{"listen tcp " + addr + ": bind: address already in use"}));
  // The failed rival must not have disturbed the first process, which still stops normally.
  EXPECT_EQ(first.stop(), 0);
}

TEST(CoordinatorProcess, HealthzAnswersWithoutTheDatabase) {
  TestDatabase db;
  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db)) << c.stderr_text();

  // Take the database away: no new connections, existing ones cut.
  db::Status st;
  auto admin = db::Connection::Open(Harness().pg_admin_url, &st);
  ASSERT_TRUE(admin) << st.message();
  // New connections are barred before the old ones are cut. The other way round, the coordinator
  // could reconnect between the two statements.
  ASSERT_TRUE(admin->exec_script("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS false").ok());
  ASSERT_TRUE(
      admin
          ->exec_script("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                        db.name() + "'")
          .ok());

  HttpResponse r = Http(c.port(), "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"service\":\"vorn-coordinator\",\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The path exists but does not take POST. The shutdown tests build on this: their unfinished
  // requests are POSTs to the same path.
  EXPECT_EQ(Http(c.port(), "POST", "/healthz").status, 405);

  EXPECT_EQ(c.stop(), 0);
  admin->exec_script("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS true");
}

TEST(CoordinatorProcess, InterruptShutsDownGracefullyAndASecondOneIsSwallowed) {
  TestDatabase db;
  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db)) << c.stderr_text();

  HttpConnection busy(c.port());  // a request in flight: half of its body sent
  // Declares ten bytes and sends five, so the server has to wait for the rest before the request
  // is complete.
  busy.send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345");
  // Connections are accepted in order: once this one is answered, `busy` is
  // being served too.
  HttpConnection idle(c.port());
  idle.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.read());

  c.send_signal(SIGINT);
  // The second round of signals has to arrive while the shutdown is under way. Sent at once, a
  // second SIGINT could merge with the first one still pending.
  ASSERT_TRUE(c.wait_for_stderr("shutting down VORN"));
  // A connection with no request on it is closed right away, while `busy` is kept.
  EXPECT_TRUE(idle.closed_by_peer(3s));
  c.send_signal(SIGINT);
  c.send_signal(SIGTERM);
  std::this_thread::sleep_for(500ms);  // time enough for the signals to end it, if they did
  EXPECT_TRUE(c.running());

  // Completes the ten bytes. The 405 is the ordinary answer to a POST on this path, so it shows
  // that the request was served to its end during the shutdown.
  busy.send("67890");
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(c.wait_exit(5s), 0);
  // Exactly two lines: the later signals log nothing, and a shutdown that finished in time reports
  // no error.
  EXPECT_EQ(LogMessages(c.stderr_text()),
            (std::vector<std::string>{
                "VORN coordinator listening on 127.0.0.1:" + std::to_string(c.port()),
                "shutting down VORN"}));
}

TEST(CoordinatorProcess, ShutdownGivesUpAfterTenSeconds) {
  TestDatabase db;
  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db)) << c.stderr_text();
  HttpConnection stuck(c.port());
  // One byte of the ten announced, and the rest never comes, so this request can only end by the
  // shutdown giving up on it.
  stuck.send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n1");
  // Accepted in order: once a later connection is answered, `stuck` is in
  // (the answered one is idle and closed at once by the shutdown).
  HttpConnection later(c.port());
  later.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(later.read());

  // Taken before the signal is sent, so that the measured time covers the whole wait.
  const auto start = std::chrono::steady_clock::now();
  c.send_signal(SIGTERM);
  // Running out of time is logged but does not turn the exit status into a failure.
  EXPECT_EQ(c.wait_exit(30s), 0);
  // A second less than the ten allowed, as slack for timing. An exit well before that would mean
  // the open request was not waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  std::vector<std::string> m = LogMessages(c.stderr_text());
  // Fatal on a mismatch, because the entries are indexed next.
  ASSERT_EQ(m.size(), 3u) << c.stderr_text();
  EXPECT_EQ(m[1], "shutting down VORN");
  EXPECT_EQ(m[2], "shutdown error: context deadline exceeded");
}

// The command line: help and version without any setting, and anything else
// refused before a setting is read.
struct CommandLineRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the binary to its end and keeps its two output streams apart. The required settings are
// unset, so a run that got past its arguments would fail with a message about DATABASE_URL instead
// of the expected output.
CommandLineRun RunCoordinator(std::vector<std::string> args) {
  ChildProcess p;
  ChildProcess::Options o;
  o.argv = {CoordinatorBinary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.unset = {"DATABASE_URL", "VORN_API_TOKEN", "VORN_ENROLLMENT_TOKEN", "LISTEN_ADDR"};
  o.out = ChildProcess::Output::kCapture;
  o.err = ChildProcess::Output::kCapture;
  std::string error;
  EXPECT_TRUE(p.start(o, &error)) << error;
  const int status = p.wait_exit(20s);
  return {status, p.out(), p.err()};
}

// Reads from the source tree the tests were built from. A missing file fails the test but still
// returns an empty text, so the checks that follow fail as well.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CoordinatorCommandLine, VersionNamesTheBuild) {
  const std::string rev(build_revision());
  // Either "unknown", or twelve lowercase hex digits, optionally followed by "-dirty". With
  // 0123456789ab-dirty the first character that is no hex digit is the dash at index 12; with a
  // clean revision there is none, and npos also passes the comparison.
  EXPECT_TRUE(rev == "unknown" || ((rev.size() == 12 || rev == rev.substr(0, 12) + "-dirty") &&
                                   rev.find_first_not_of("0123456789abcdef") >= 12))
      << rev;
  const CommandLineRun r = RunCoordinator({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vorn-coordinator " VORN_PROJECT_VERSION " (revision " +
                       std::string(build_revision()) + ")\n");
  EXPECT_EQ(r.err, "");
}

// The help names every variable the coordinator reads, and so do the
// README's table and the environment file template it points to.
TEST(CoordinatorCommandLine, HelpListsEverySetting) {
  const std::string main_cpp = ReadSource("coordinator/src/main.cpp");
  std::set<std::string> names;
  const std::string read = "getenvOrEmpty(\"";
  // Collects the names from the source text itself, so a setting added to main.cpp without
  // documentation makes this test fail. From getenvOrEmpty("LISTEN_ADDR") it takes what stands
  // between the quotes, LISTEN_ADDR. The set drops repeated reads.
  for (size_t at = main_cpp.find(read); at != std::string::npos; at = main_cpp.find(read, at + 1)) {
    const size_t begin = at + read.size();
    names.insert(main_cpp.substr(begin, main_cpp.find('"', begin) - begin));
  }
  // Without a fixed count, a renamed helper would leave the set empty and the loop over the names
  // would pass without checking anything. The number has to follow when a setting is added or
  // removed.
  EXPECT_EQ(names.size(), 8u);
  const std::string readme = ReadSource("README.md");
  const std::string env_template = ReadSource("deploy/systemd/coordinator.env.example");
  for (const char* flag : {"--help", "-h"}) {
    const CommandLineRun r = RunCoordinator({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: vorn-coordinator [OPTIONS]\n", 0), 0u) << r.out;
    for (const std::string& name : names) {
      // The line break and the two blanks demand an entry of its own in the help, and the blank
      // after the name keeps a longer name with the same beginning from matching.
      EXPECT_NE(r.out.find("\n  " + name + " "), std::string::npos) << name;
      EXPECT_NE(readme.find("| `" + name + "` |"), std::string::npos) << name;
      EXPECT_NE(env_template.find(name + "="), std::string::npos) << name;
    }
    EXPECT_NE(r.out.find("README.md"), std::string::npos);
    EXPECT_NE(r.out.find("/etc/vorn/coordinator.env"), std::string::npos);
  }
}

TEST(CoordinatorCommandLine, AnythingElseIsRefusedBeforeTheSettings) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--port=8080"}, {"serve"}, {"--version", "x"}, {"--help=1"}, {"-v"}}) {
    const CommandLineRun r = RunCoordinator(args);
    // Distinct from the 1 with which a failed bind ends the process.
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    // With two arguments the second is blamed: in `--version x` the flag is valid and x is the
    // surplus. Of a single argument the whole text is quoted, as in '--help=1'.
    const std::string& bad = args.size() > 1 ? args[1] : args[0];
    EXPECT_EQ(r.err, "error: unexpected argument '" + bad +
                         "' found; the coordinator reads its settings from the environment\n\n"
                         "Usage: vorn-coordinator [OPTIONS]\n\nFor more information, try "
                         "'--help'.\n");
  }
}

}  // namespace
}  // namespace vorn::test
