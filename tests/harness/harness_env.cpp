// Harness environment, per-test databases and small helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "app/migration.h"
#include "harness/test_support.h"
#include "vorn/json.h"

#ifndef VORN_HARNESS_ENV_FILE
#error "VORN_HARNESS_ENV_FILE must be defined by the build"
#endif

namespace vorn::test {

namespace {

// Reads the settings of the shared test servers, gives each TestDatabase a PostgreSQL database of
// its own cloned from a template, and offers helpers that reshape or summarise its tables. Harness
// keeps what LoadHarness parsed from a key=value file; the TestDatabase constructor uses it to
// create and open a database, which the destructor drops. Setup problems abort the whole process,
// while a failing statement in exec or migrate only records a test failure. The Kept and Stored
// functions render separate bookkeeping tables and the tasks table in the same text format, so
// that a test can compare them as strings.
HarnessEnv LoadHarness() {
  const char* override_path = std::getenv("VORN_HARNESS_ENV");
  std::string path = override_path && *override_path ? override_path : VORN_HARNESS_ENV_FILE;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr,
                 "test harness environment %s not found: run the tests through ctest so that "
                 "the harness_start fixture starts PostgreSQL and Redis\n",
                 path.c_str());
    std::abort();
  }
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first '=', so a value may contain further ones, as a URL with parameters does.
    // Lines without '=' are skipped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  HarnessEnv env;
  env.pg_host = kv["VORN_PG_HOST"];
  env.pg_port = std::atoi(kv["VORN_PG_PORT"].c_str());
  env.pg_user = kv["VORN_PG_USER"];
  env.pg_template = kv["VORN_PG_TEMPLATE"];
  env.pg_admin_url = kv["VORN_PG_ADMIN_URL"];
  env.pg_bin = kv["VORN_PG_BIN"];
  env.redis_addr = kv["VORN_REDIS_ADDR"];
  env.redis_server = kv["VORN_REDIS_SERVER"];
  return env;
}

std::unique_ptr<db::Connection> Connect(const std::string& url) {
  db::Status st;
  auto conn = db::Connection::Open(url, &st);
  if (!conn) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", url.c_str(), st.message().c_str());
    std::abort();
  }
  return conn;
}

std::string UniqueDatabaseName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  char buf[64];
  // The counter separates databases of one process, the random part those of processes that happen
  // to get the same id. Only lower-case letters, digits and underscores occur, so the name needs
  // no quoting in SQL.
  std::snprintf(buf, sizeof buf, "vorn_t_%d_%d_%08x", static_cast<int>(getpid()), counter++, rd());
  return buf;
}

}  // namespace

const HarnessEnv& Harness() {
  static const HarnessEnv env = LoadHarness();
  return env;
}

std::string CoordinatorBinary() {
  const char* override_path = std::getenv("VORN_COORDINATOR_BIN");
  if (override_path && *override_path) return override_path;
  return VORN_COORDINATOR_BIN_PATH;
}

TestDatabase::TestDatabase() : name_(UniqueDatabaseName()) {
  const HarnessEnv& env = Harness();
  auto admin = Connect(env.pg_admin_url);
  std::string sql = "CREATE DATABASE " + name_ + " TEMPLATE " + env.pg_template;
  // Concurrent creations from one template may meet a brief "being accessed".
  for (int attempt = 0;; ++attempt) {
    db::Result r = admin->exec_sql(sql);
    if (r.ok()) break;
    // SQLSTATE 55006 is PostgreSQL's "object in use". It is retried every 100 ms, for about five
    // seconds in all; another error aborts at once.
    if (attempt >= 50 || r.sqlstate() != "55006") {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().c_str());
      std::abort();
    }
    usleep(100 * 1000);
  }
  url_ = "postgresql://" + env.pg_user + "@" + env.pg_host + ":" + std::to_string(env.pg_port) +
         "/" + name_;
  conn_ = Connect(url_);
}

TestDatabase::~TestDatabase() {
  // Our own session is closed first. FORCE then ends sessions that others still have open, which
  // would otherwise make the drop fail.
  conn_.reset();
  auto admin = Connect(Harness().pg_admin_url);
  admin->exec_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

db::Result TestDatabase::exec(const std::string& sql, std::initializer_list<db::Param> params) {
  db::Result r = conn_->exec_sql(sql, params);
  if (!r.ok()) ADD_FAILURE() << sql << ": " << r.error();
  return r;
}

std::optional<std::string> TestDatabase::scalar(const std::string& sql,
                                                std::initializer_list<db::Param> params) {
  db::Result r = exec(sql, params);
  // A failed statement, an empty result and SQL NULL all become nullopt; of these only the failed
  // statement also records a test failure, in exec.
  if (!r.ok() || r.rows() == 0 || r.columns() == 0 || r.is_null(0, 0)) return std::nullopt;
  return std::string(r.get(0, 0));
}

void TestDatabase::migrate() {
  db::Result r = conn_->exec_script(coordinator::kMigration);
  if (!r.ok()) ADD_FAILURE() << "migration: " << r.error();
}

std::optional<std::string> JsonMember(const std::string& text, const std::string& key) {
  json::Document doc;
  if (!doc.Parse(text).ok()) return std::nullopt;
  auto v = doc.root().find(key);
  if (!v) return std::nullopt;
  // A string comes back without its quotes, another value as its JSON text, so 5 gives "5".
  if (v->is_string()) return std::string(v->string_value());
  return std::string(v->raw());
}

void MakeEarlierReleaseDatabase(TestDatabase& db) {
  // Partial indexes on status go first, because their conditions are bound to the enum type that
  // is replaced below.
  std::optional<std::string> partial = db.scalar(
      "SELECT string_agg(indexname, ',') FROM pg_indexes WHERE tablename = 'tasks' "
      "AND indexdef LIKE '%WHERE%status%'");
  std::string names = partial.value_or("");
  // For "a,b" the first pass drops a and the second drops b, where no further comma ends the loop.
  // An empty list skips it.
  for (size_t at = 0; !names.empty();) {
    size_t comma = names.find(',', at);
    db.exec("DROP INDEX " + names.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // The order matters: the default is dropped because it cannot be converted with the column, and
  // the rename frees the type's name. Enums have no direct cast to each other, hence the way
  // through text, which fails for a row whose status is not among the four. The old type can go
  // only once the column has left it.
  for (const char* step : {
           "ALTER TABLE tasks ALTER COLUMN status DROP DEFAULT",
           "ALTER TYPE task_status RENAME TO task_status_now",
           "CREATE TYPE task_status AS ENUM ('queued', 'running', 'succeeded', 'failed')",
           "ALTER TABLE tasks ALTER COLUMN status TYPE task_status USING status::text::task_status",
           "ALTER TABLE tasks ALTER COLUMN status SET DEFAULT 'queued'",
           "DROP TYPE task_status_now",
           "CREATE INDEX idx_tasks_claim ON tasks (status, priority DESC, created_at)",
           "CREATE INDEX idx_tasks_lease_expiry ON tasks (status, lease_expires_at)",
       }) {
    db.exec(step);
  }
}

// Sums the rows of each status and type, so entries of 1 and -1 cancel out. Zero sums are left out
// because StoredCounts has no group for a combination without tasks.
std::string KeptCounts(TestDatabase& db) {
  return db
      .scalar(
          "SELECT COALESCE(string_agg(status || '/' || task_type || '=' || n, ' ' "
          "ORDER BY status, task_type), '') FROM (SELECT status::text, task_type, sum(n) AS n "
          "FROM task_counts GROUP BY 1, 2 HAVING sum(n) <> 0) c")
      .value_or("unreadable");
}

std::string StoredCounts(TestDatabase& db) {
  return db
      .scalar(
          "SELECT COALESCE(string_agg(status || '/' || task_type || '=' || n, ' ' "
          "ORDER BY status, task_type), '') FROM (SELECT status::text, task_type, count(*) AS n "
          "FROM tasks GROUP BY 1, 2) c")
      .value_or("unreadable");
}

namespace {
// Shared by both queue functions, so that their texts differ only if the data does. The creation
// time is written as whole microseconds, which keeps PostgreSQL's full precision and does not
// depend on the session's time zone.
constexpr char kQueueItem[] =
    "string_agg(id || ' ' || task_type || '/' || required_device || '/' || "
    "COALESCE(target_worker_id::text, '-') || '/' || priority || '/' || "
    "(EXTRACT(EPOCH FROM created_at) * 1000000)::bigint, ', ' ORDER BY id)";
}  // namespace

std::string KeptQueue(TestDatabase& db) {
  // Aliasing task_id gives the shared expression the id column it expects. With no rows string_agg
  // is NULL, which becomes '', while a failed query gives "unreadable".
  return db
      .scalar(std::string("SELECT COALESCE(") + kQueueItem +
              ", '') FROM (SELECT task_id AS id, * FROM task_queue) q")
      .value_or("unreadable");
}

std::string StoredQueue(TestDatabase& db) {
  return db
      .scalar(std::string("SELECT COALESCE(") + kQueueItem +
              ", '') FROM tasks WHERE status = 'queued'")
      .value_or("unreadable");
}

}  // namespace vorn::test
