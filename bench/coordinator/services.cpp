/*
 * Brings up the processes that a load run measures, and works out the figures to report about
 * them. PostgresServer::start finds the binaries, prepares a cluster folder, starts the server and
 * records its port and pid; url() and createDatabase() depend on that state, so they come after
 * it. CoordinatorProcess::start launches a binary with an environment such as CoordinatorEnv
 * builds, then polls until it answers. Failures come back as false with a text that often includes
 * the log. The process figures are read from /proc, so they exist only on Linux.
 */
#include "services.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/pool.h"
#include "vorn/sha256.h"

namespace vorn::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives the same empty string as an empty file, so callers test the
// text and not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields of /proc/<pid>/stat after the command name: [0] is the state
// (field 3), so field n of proc(5) is at n - 3.
std::vector<std::string> StatFields(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the split starts
  // after the last ')'. For "42 (a) b) S 1" the fields are [0] = "S" and [1] = "1".
  size_t close = s.rfind(')');
  std::vector<std::string> out;
  // A process that has already ended gives no text and so an empty vector; callers check the size
  // before indexing.
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

bool RunCommand(const std::vector<std::string>& argv, const std::string& log) {
  return test::RunToEnd(argv, log, 120s) == 0;
}

// The correct result of a claimed task, as a JSON text; empty when the
// payload is not understood.
std::string CorrectResult(const json::Value& task) {
  std::string_view kind = task.find("kind") ? task.find("kind")->string_value() : "";
  std::optional<json::Value> payload = task.find("payload");
  if (!payload) return {};
  if (kind == "sha256_batch") {
    auto input = payload->find("input");
    auto iterations = payload->find("iterations");
    if (!input || !iterations) return {};
    int64_t n = 0;
    std::string_view t = iterations->number_text();
    // from_chars leaves n at 0 when the text does not start with an integer or the integer does
    // not fit.
    std::from_chars(t.data(), t.data() + t.size(), n);
    return "\"" + computeSHA256Batch(input->string_value(), n) + "\"";
  }
  if (kind == "vector_add_f32") {
    auto a = payload->find("a");
    auto b = payload->find("b");
    if (!a || !b) return {};
    std::vector<float> av, bv;
    // strtof goes from decimal text straight to float, rounding once; a detour through double
    // could round twice and change the last bit. The copy into std::string supplies the
    // terminating null it needs.
    for (json::Value v : a->elements())
      av.push_back(std::strtof(std::string(v.number_text()).c_str(), nullptr));
    for (json::Value v : b->elements())
      bv.push_back(std::strtof(std::string(v.number_text()).c_str(), nullptr));
    std::string out = "[";
    char buf[64];
    for (size_t i = 0; i < av.size() && i < bv.size(); ++i) {
      // The addition is done in float and only the finished sum is widened, so the text is the
      // shortest one that gives that double back: a sum of 0.1f is written 0.10000000149011612.
      // to_chars adds no terminating null, hence the append up to r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(av[i] + bv[i]));
      if (i) out += ',';
      out.append(buf, r.ptr);
    }
    return out + "]";
  }
  return {};
}

// The samples are taken by value, so sorting them leaves the caller's order alone.
double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Adding 0.5 before the cast rounds to the nearest rank. With 10 samples, p = 0.5 gives 0.5 * 9
  // + 0.5 = 5, the sixth smallest, and p = 0.95 gives 9.05, so index 9, the largest. p must not be
  // negative.
  size_t i = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

std::string SelfDir() {
  char buf[4096];
  // readlink does not terminate the text, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// The one place that decides which user runs initdb and pg_ctl. Start and stop commands both pass
// through it, so the cluster's files and its server belong to the same user.
std::vector<std::string> PostgresServer::asServer(std::vector<std::string> argv) const {
  // The server refuses to run as root.
  if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
  return argv;
}

// On failure dir_ may already be set; it is left so that stop(), which the destructor also calls,
// can remove the temporary folder. The logs are copied into *error before that happens.
bool PostgresServer::start(const Options& options, std::string* error) {
  bin_ = options.bin_dir;
  if (bin_.empty() && getenv("VORN_PG_BIN")) bin_ = getenv("VORN_PG_BIN");
  if (bin_.empty()) {
    // The last resort, after the option and the environment variable. Without pg_config the shell
    // prints nothing to the pipe, bin_ stays empty and the check below reports it.
    if (FILE* p = popen("pg_config --bindir", "r")) {
      char buf[512] = {};
      if (fgets(buf, sizeof buf, p)) bin_ = buf;
      pclose(p);
    }
    while (!bin_.empty() && (bin_.back() == '\n' || bin_.back() == '\r')) bin_.pop_back();
  }
  if (bin_.empty()) {
    *error = "no PostgreSQL binaries: set VORN_PG_BIN or install pg_config";
    return false;
  }

  keep_ = !options.keep_dir.empty();
  if (keep_) {
    std::error_code ec;
    fs::create_directories(options.keep_dir, ec);
    // The path is handed to a server that works in its own data folder, so a relative one would
    // point elsewhere.
    dir_ = fs::absolute(options.keep_dir).string();
  } else {
    std::string tmpl = (fs::temp_directory_path() / "vorn-loadgen.XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
  }
  // As root, the tools run under another user, who must own the folder to create files in it; mode
  // 0700 below shuts out everyone else.
  if (geteuid() == 0 && chown(dir_.c_str(), 65534, 65534) != 0) {
    *error = "chown of " + dir_ + " failed";
    return false;
  }
  chmod(dir_.c_str(), 0700);
  const std::string log = dir_ + "/setup.log";
  // initdb writes PG_VERSION, so its presence marks a kept folder that already holds a cluster,
  // and initdb is skipped. Trust authentication is why url() carries no password.
  if (!fs::exists(dir_ + "/data/PG_VERSION") &&
      !RunCommand(asServer({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "vorn", "--auth=trust",
                            "-E", "UTF8", "--locale=C.UTF-8"}),
                  log)) {
    *error = "initdb failed:\n" + ReadFile(log);
    return false;
  }
  if (keep_ && fs::exists(dir_ + "/data/postmaster.pid")) {
    // Left running by a run that did not end cleanly.
    RunCommand(asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}), log);
  }
  // The port is chosen anew on each start, also for a kept cluster, so a URL from an earlier run
  // does not carry over.
  port_ = FreePort();
  std::string settings = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                         " -c unix_socket_directories=" + dir_ +
                         " -c timezone=UTC -c max_connections=600 -c shared_buffers=256MB"
                         " -c shared_preload_libraries=pg_stat_statements";
  if (options.autovacuum_naptime_s > 0) {
    settings += " -c autovacuum_naptime=" + std::to_string(options.autovacuum_naptime_s);
  }
  // A durable server keeps its own defaults for all three settings, so full_page_writes in the
  // options matters only when durable is false.
  if (!options.durable) {
    settings += " -c fsync=off -c synchronous_commit=off";
    if (!options.full_page_writes) settings += " -c full_page_writes=off";
  }
  // These come last because PostgreSQL lets a later -c override an earlier one of the same name.
  if (!options.settings.empty()) settings += " " + options.settings;
  // With -w, pg_ctl returns only once the server is ready or 60 seconds have passed, so success
  // means that clients can connect.
  if (!RunCommand(asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                            "-w", "-t", "60", "-o", settings, "start"}),
                  log)) {
    *error = "pg_ctl start failed:\n" + ReadFile(log) + ReadFile(dir_ + "/server.log");
    return false;
  }
  // The first line of postmaster.pid is the pid; atol stops at the line end.
  pid_ = static_cast<pid_t>(std::atol(ReadFile(dir_ + "/data/postmaster.pid").c_str()));
  return true;
}

// Can be called repeatedly: an empty dir_ marks a server that is already stopped or was never
// started. After a failed start pid_ is still -1, so only the folder is dealt with.
void PostgresServer::stop() {
  if (dir_.empty()) return;
  if (pid_ > 0) {
    // Fast mode disconnects clients instead of waiting for them, and -w waits for the shutdown, so
    // the folder is not deleted under a running server.
    RunCommand(asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}),
               "/dev/null");
    pid_ = -1;
  }
  std::error_code ec;
  if (!keep_) fs::remove_all(dir_, ec);
  dir_.clear();
}

std::string PostgresServer::url(const std::string& db) const {
  return "postgresql://vorn@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

bool PostgresServer::createDatabase(const std::string& name, const std::string& schema_path,
                                    std::string* error) const {
  db::Status status;
  // CREATE DATABASE has to be sent over a connection to an existing database, and initdb makes
  // "postgres".
  auto admin = db::Connection::Open(url("postgres"), &status);
  if (!admin) {
    *error = status.message();
    return false;
  }
  // The name is not quoted, so it must be a plain lower-case identifier: SQL folds Slots to slots,
  // while url() would still ask for Slots. A kept cluster that already has the database fails
  // here.
  if (db::Result r = admin->exec_sql("CREATE DATABASE " + name); !r.ok()) {
    *error = r.error();
    return false;
  }
  auto conn = db::Connection::Open(url(name), &status);
  if (!conn) {
    *error = status.message();
    return false;
  }
  std::string schema = ReadFile(schema_path);
  if (schema.empty()) {
    *error = "cannot read " + schema_path;
    return false;
  }
  if (db::Result r = conn->exec_script(schema); !r.ok()) {
    *error = r.error();
    return false;
  }
  // Per-statement times for the report; a missing module only costs that.
  conn->exec_sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  return true;
}

bool CoordinatorProcess::start(const std::string& binary,
                               const std::map<std::string, std::string>& env, int port,
                               const std::string& log, std::string* error) {
  test::ChildProcess::Options o;
  o.argv = {binary};
  o.env = env;
  o.out = o.err = test::ChildProcess::Output::kFile;
  o.out_file = o.err_file = log;
  if (!process_.start(o)) {
    *error = "cannot start " + binary;
    return false;
  }
  HttpConnection http(port);
  // 400 tries with 50 ms between them give about 20 seconds, plus the time of the requests
  // themselves. Checking the process each time reports an early exit at once. After a timeout the
  // process is left for stop() or the destructor.
  for (int i = 0; i < 400; ++i) {
    if (http.get("/healthz").status == 200) return true;
    if (!process_.running()) {
      *error = "coordinator exited (status " + std::to_string(process_.exit_status()) + "):\n" +
               ReadFile(log);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  *error = "coordinator did not answer /healthz:\n" + ReadFile(log);
  return false;
}

int CoordinatorProcess::stop() {
  if (process_.pid() <= 0) return -1;
  return process_.stop(SIGTERM, 15s);
}

namespace {

// A "Vm…:" figure of /proc/<pid>/status in bytes; -1 when unreadable.
long long StatusBytes(pid_t pid, std::string_view field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The field includes its colon and must start the line. The kernel gives the figure in kB:
    // "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152.
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size()) * 1024;
  }
  return -1;
}

}  // namespace

long long PeakRssBytes(pid_t pid) {
  return StatusBytes(pid, "VmHWM:");
}

long long RssBytes(pid_t pid) {
  return StatusBytes(pid, "VmRSS:");
}

// CPU time is counted in clock ticks: at 100 per second, utime 250 and stime 50 make 3.0 seconds.
// A process that is gone counts as 0.
double CpuSeconds(pid_t pid, bool with_children) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto own = [&](pid_t p) {
    std::vector<std::string> f = StatFields(p);
    // utime and stime are fields 14 and 15.
    return f.size() > 12 ? (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick : 0.0;
  };
  double total = own(pid);
  if (!with_children) return total;
  std::error_code ec;
  // Numeric names in /proc are processes; those whose parent is `pid` are added. Grandchildren are
  // not followed, and a child that has exited no longer contributes, so a later total can be
  // smaller.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t child = static_cast<pid_t>(std::atol(name.c_str()));
    std::vector<std::string> f = StatFields(child);
    if (f.size() > 1 && std::atol(f[1].c_str()) == pid) total += own(child);  // ppid: field 4
  }
  return total;
}

// The port must be the one given to CoordinatorProcess::start, which polls /healthz there.
std::map<std::string, std::string> CoordinatorEnv(const std::string& database_url, int port,
                                                  const std::string& api_token,
                                                  const std::string& enrollment_token) {
  return {{"DATABASE_URL", database_url},
          {"VORN_API_TOKEN", api_token},
          {"VORN_ENROLLMENT_TOKEN", enrollment_token},
          {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
}

}  // namespace vorn::bench
