// vorn-export-bench: `vorn export` of a large history to its end, with the
// time it takes and the peak memory of the client and of the coordinator,
// at growing history sizes, to show that the client's memory stays flat.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "db/pool.h"
#include "services.h"

// Measures a client program that exports all tasks, at several history sizes within one run. Main
// seeds the database directly over its own connection, starts the client through RunMeasured and
// checks the output with CountLines before printing a row. The database and coordinator live
// through all sizes, and each step adds only the rows still lacking. The child gets this process's
// environment, which is how the API token reaches it.
extern char** environ;

namespace vorn::bench {
namespace {

// The status of -1 stands for a child that could not be started or waited for.
struct Outcome {
  int status = -1;
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs `argv` with standard output in `out` and standard error in `err`,
// and reads its own peak RSS from wait4.
Outcome RunMeasured(const std::vector<std::string>& argv, const std::string& out,
                    const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The output is truncated, so each export starts from an empty file, while the error log below
  // is appended to and keeps the messages of all sizes.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The list must end in a null
  // pointer, as for exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return o;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage use{};
  // wait4 reports the usage of this one child. A figure for all children would carry the largest
  // peak over from earlier exports or servers.
  if (wait4(pid, &status, 0, &use) != pid) return o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Follows the shell's convention for signals: a child killed by signal 9 gives 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.max_rss_kib = use.ru_maxrss;
  return o;
}

// Counts newline characters, so a last line without one is not counted. That suits output with one
// newline-ended record per task.
long long CountLines(const std::string& path, long long* bytes) {
  std::ifstream in(path, std::ios::binary);
  long long lines = 0;
  *bytes = 0;
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and fails, but gcount() still holds its bytes, so the
  // second test lets them be counted. An empty file gives 0 lines. Reading in blocks of 1 MiB
  // keeps this process small too.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buf[static_cast<size_t>(i)] == '\n';
    *bytes += in.gcount();
    if (in.eof()) break;
  }
  return lines;
}

int Main(int argc, char** argv) {
  // Must not decrease. Rows are never removed, so a size below an earlier one would export more
  // lines than expected and fail the check.
  std::vector<long long> sizes = {10000, 100000};
  std::string coordinator_bin = SelfDir() + "/vorn-coordinator";
  std::string vorn_bin = SelfDir() + "/vorn";
  std::string schema;
#ifdef VORN_SCHEMA_PATH
  schema = VORN_SCHEMA_PATH;
#endif
  bool durable = false;
  CLI::App app{"vorn export of a whole history: time and peak memory"};
  app.add_option("--sizes", sizes, "history sizes, growing (tasks)")->delimiter(',');
  app.add_option("--coordinator-bin", coordinator_bin, "coordinator binary");
  app.add_option("--vorn-bin", vorn_bin, "vorn binary");
  app.add_option("--schema", schema, "base schema script");
  app.add_flag("--durable", durable, "fsync and synchronous commit on");
  CLI11_PARSE(app, argc, argv);

  PostgresServer pg;
  std::string error;
  PostgresServer::Options po;
  po.durable = durable;
  if (!pg.start(po, &error) || !pg.createDatabase("export", schema, &error)) {
    fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  const int port = FreePort();
  const std::string api_token = "export-api-token";
  std::map<std::string, std::string> env =
      CoordinatorEnv(pg.url("export"), port, api_token, "export-enrollment-token");
  CoordinatorProcess coordinator;
  if (!coordinator.start(coordinator_bin, env, port, pg.dir() + "/coordinator.log", &error)) {
    fprintf(stderr, "coordinator: %s\n", error.c_str());
    return 1;
  }
  db::Status st;
  auto conn = db::Connection::Open(pg.url("export"), &st);
  if (!conn) {
    fprintf(stderr, "database: %s\n", st.message().c_str());
    return 1;
  }
  // Set before the client is spawned, which keeps the token off its command line.
  setenv("VORN_API_TOKEN", api_token.c_str(), 1);

  printf("vorn export of every task with its result (sha256_batch, 64-character results)\n\n");
  printf(
      "| tasks | seconds | tasks/s | output MiB | vorn peak RSS MiB | coordinator peak RSS MiB "
      "|\n");
  printf("|---|---|---|---|---|---|\n");
  // Number of rows already seeded, and also the first index still free.
  long long have = 0;
  for (long long size : sizes) {
    if (size > have) {
      // Inserts finished tasks without running them. The series includes both ends, hence the - 1:
      // going from 10,000 to 100,000 adds indexes 10,000 to 99,999, which is 90,000 rows. Creation
      // times lie 10 ms apart, so no two tasks share one.
      db::Result r = conn->exec_sql(
          "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
          "max_attempts, status, attempts, result, result_hash, completed_at, created_at) "
          "SELECT 'sha256_batch', 'cpu', jsonb_build_object('input', 'in' || i, 'iterations', "
          "1000), repeat('0', 64), 0, 3, 'succeeded', 1, "
          "to_jsonb(encode(sha256(convert_to('r' || i, 'UTF8')), 'hex')), repeat('1', 64), "
          "now(), timestamptz '2026-01-01 00:00:00+00' + i * interval '10 ms' "
          "FROM generate_series($1::bigint, $2::bigint - 1) i",
          {std::to_string(have), std::to_string(size)});
      if (!r.ok()) {
        fprintf(stderr, "seeding: %s\n", r.error().c_str());
        return 1;
      }
      // Refreshes the planner's statistics after the bulk insert. It is a statement of its own
      // because PostgreSQL refuses VACUUM inside a transaction.
      conn->exec_sql("VACUUM ANALYZE tasks", {});
      have = size;
    }
    const std::string out = pg.dir() + "/export.ndjson";
    Outcome o = RunMeasured(
        {vorn_bin, "--coordinator", "http://127.0.0.1:" + std::to_string(port), "export"}, out,
        pg.dir() + "/vorn.log");
    long long bytes = 0;
    const long long lines = CountLines(out, &bytes);
    // The exit code alone is not enough: an export that stopped short but returned 0 is caught by
    // its line count.
    if (o.status != 0 || lines != size) {
      fprintf(stderr, "vorn export: exit %d, %lld lines for %lld tasks (see %s/vorn.log)\n",
              o.status, lines, size, pg.dir().c_str());
      return 1;
    }
    // The client's peak comes in KiB and the other sizes in bytes, so the divisors differ. The
    // coordinator is the same process in each row, whereas the client is new each time.
    printf("| %lld | %.2f | %.0f | %.1f | %.1f | %.1f |\n", size, o.seconds,
           static_cast<double>(size) / o.seconds, static_cast<double>(bytes) / (1 << 20),
           static_cast<double>(o.max_rss_kib) / 1024,
           static_cast<double>(PeakRssBytes(coordinator.pid())) / (1 << 20));
    fflush(stdout);
  }
  coordinator.stop();
  return 0;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
