// The servers a load run needs: a private PostgreSQL cluster, a private
// redis-server and the coordinator under test, each started as a child
// process and stopped again. Also the process figures the report shows.
// None of these classes is thread-safe; drive them from the main thread.
#ifndef VORN_BENCH_COORDINATOR_SERVICES_H_
#define VORN_BENCH_COORDINATOR_SERVICES_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "vorn/json.h"

#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/silent_server.h"
#include "support/socket_stats.h"

namespace vorn::bench {

using test::FreePort;
using test::HttpConnection;
using test::HttpHeaders;
using test::HttpResponse;
using test::RedisServer;
using test::SegmentCounts;
using test::SegmentsSentBetween;
using test::SegmentsSentTo;
using test::SilentServer;

// Runs `argv` to completion with output appended to `log`; true on exit 0.
bool RunCommand(const std::vector<std::string>& argv, const std::string& log);

// The correct result of a claimed task (the whole claim reply), as a JSON
// text; empty when the payload is not understood.
std::string CorrectResult(const json::Value& task);

// The value at fraction `p` (0.5 the median, 1 the largest) of `samples`,
// the nearest rank; 0 when there are none.
double Percentile(std::vector<double> samples, double p);

// The folder of this program's binary (the coordinator is built next to it).
std::string SelfDir();

// A throw-away PostgreSQL cluster in a temporary folder, removed by stop().
class PostgresServer {
 public:
  struct Options {
    std::string bin_dir;           // folder of initdb and pg_ctl; empty: `pg_config --bindir`
    bool durable = false;          // false: fsync, synchronous_commit and full_page_writes off
    int autovacuum_naptime_s = 0;  // 0: the server's default (one minute)
    // Full-page images in the WAL even when not durable (WAL volume figures).
    bool full_page_writes = false;
    std::string settings;  // more "-c name=value" arguments for the server
    // A folder that outlives the run: its cluster is started again when it
    // holds one, made there otherwise, and neither is removed by stop().
    std::string keep_dir;
  };
  ~PostgresServer() { stop(); }

  // initdb and start; on failure returns false with *error set.
  bool start(const Options& options, std::string* error);
  void stop();

  // postgresql://vorn@127.0.0.1:port/<db>
  std::string url(const std::string& db) const;
  // Creates `name` and applies the schema script to it.
  bool createDatabase(const std::string& name, const std::string& schema_path,
                      std::string* error) const;
  int port() const { return port_; }
  // The postmaster's pid (its children are the backends).
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

 private:
  std::vector<std::string> asServer(std::vector<std::string> argv) const;

  std::string bin_;
  std::string dir_;
  bool keep_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The coordinator binary with the given environment (added to this
// process's), standard error appended to `log`.
// The settings a benchmark's coordinator starts with: its database, its
// two tokens and a loopback listener on `port`. Add others (REDIS_ADDR, ...)
// to the map as needed.
std::map<std::string, std::string> CoordinatorEnv(const std::string& database_url, int port,
                                                  const std::string& api_token,
                                                  const std::string& enrollment_token);

class CoordinatorProcess {
 public:
  ~CoordinatorProcess() { stop(); }
  // Starts it and waits until GET /healthz answers 200 on `port`.
  bool start(const std::string& binary, const std::map<std::string, std::string>& env, int port,
             const std::string& log, std::string* error);
  // SIGTERM and wait (SIGKILL after 15 s); returns the exit status.
  int stop();
  pid_t pid() const { return process_.pid(); }

 private:
  test::ChildProcess process_;
};

// Peak resident set size (VmHWM) of `pid` in bytes; -1 when unreadable.
long long PeakRssBytes(pid_t pid);
// Resident set size (VmRSS) of `pid` now, in bytes; -1 when unreadable.
long long RssBytes(pid_t pid);
// User plus system CPU seconds of `pid`; of `pid` and its live children when
// `with_children` (the PostgreSQL backends under the postmaster).
double CpuSeconds(pid_t pid, bool with_children = false);

}  // namespace vorn::bench

#endif  // VORN_BENCH_COORDINATOR_SERVICES_H_
