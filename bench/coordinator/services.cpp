#include "services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "db/pool.h"
#include "http_client.h"

extern char** environ;

namespace vorn::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Spawns `argv` with `env` added to this process's environment and both
// output streams appended to `log`. Returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!env.count(std::string(kv.substr(0, kv.find('='))))) envs.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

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
  size_t close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

bool RunCommand(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = Spawn(argv, {}, log);
  return pid > 0 && WaitExit(pid, 120s) == 0;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::vector<std::string> PostgresServer::asServer(std::vector<std::string> argv) const {
  // The server refuses to run as root.
  if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
  return argv;
}

bool PostgresServer::start(const Options& options, std::string* error) {
  bin_ = options.bin_dir;
  if (bin_.empty() && getenv("VORN_PG_BIN")) bin_ = getenv("VORN_PG_BIN");
  if (bin_.empty()) {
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

  std::string tmpl = (fs::temp_directory_path() / "vorn-loadgen.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    *error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  if (geteuid() == 0 && chown(dir_.c_str(), 65534, 65534) != 0) {
    *error = "chown of " + dir_ + " failed";
    return false;
  }
  chmod(dir_.c_str(), 0700);
  const std::string log = dir_ + "/setup.log";
  if (!RunCommand(asServer({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "vorn", "--auth=trust",
                            "-E", "UTF8", "--locale=C.UTF-8"}),
                  log)) {
    *error = "initdb failed:\n" + ReadFile(log);
    return false;
  }
  port_ = FreePort();
  std::string settings = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                         " -c unix_socket_directories=" + dir_ +
                         " -c timezone=UTC -c max_connections=600 -c shared_buffers=256MB"
                         " -c shared_preload_libraries=pg_stat_statements";
  if (options.autovacuum_naptime_s > 0) {
    settings += " -c autovacuum_naptime=" + std::to_string(options.autovacuum_naptime_s);
  }
  if (!options.durable) {
    settings += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  }
  if (!RunCommand(asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                            "-w", "-t", "60", "-o", settings, "start"}),
                  log)) {
    *error = "pg_ctl start failed:\n" + ReadFile(log) + ReadFile(dir_ + "/server.log");
    return false;
  }
  pid_ = static_cast<pid_t>(std::atol(ReadFile(dir_ + "/data/postmaster.pid").c_str()));
  return true;
}

void PostgresServer::stop() {
  if (dir_.empty()) return;
  if (pid_ > 0) {
    RunCommand(asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}),
               "/dev/null");
    pid_ = -1;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  dir_.clear();
}

std::string PostgresServer::url(const std::string& db) const {
  return "postgresql://vorn@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

bool PostgresServer::createDatabase(const std::string& name, const std::string& schema_path,
                                    std::string* error) const {
  db::Status status;
  auto admin = db::Connection::Open(url("postgres"), &status);
  if (!admin) {
    *error = status.message();
    return false;
  }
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

bool RedisServer::start(const std::string& log, std::string* error) {
  port_ = FreePort();
  pid_ = Spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                "", "--appendonly", "no"},
               {}, log);
  if (pid_ < 0) {
    *error = "cannot start redis-server";
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(50ms);
  }
  *error = "redis-server did not answer";
  return false;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (WaitExit(pid_, 5s) < 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5s);
  }
  pid_ = -1;
}

bool CoordinatorProcess::start(const std::string& binary,
                               const std::map<std::string, std::string>& env, int port,
                               const std::string& log, std::string* error) {
  pid_ = Spawn({binary}, env, log);
  if (pid_ < 0) {
    *error = "cannot start " + binary;
    return false;
  }
  HttpClient http("http://127.0.0.1:" + std::to_string(port));
  for (int i = 0; i < 400; ++i) {
    if (http.get("/healthz").status == 200) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "coordinator exited (" +
               (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "status " + std::to_string(WEXITSTATUS(status))) +
               "):\n" + ReadFile(log);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  *error = "coordinator did not answer /healthz:\n" + ReadFile(log);
  return false;
}

int CoordinatorProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = WaitExit(pid_, 15s);
  if (status < 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5s);
  }
  pid_ = -1;
  return status;
}

long long PeakRssBytes(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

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
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t child = static_cast<pid_t>(std::atol(name.c_str()));
    std::vector<std::string> f = StatFields(child);
    if (f.size() > 1 && std::atol(f[1].c_str()) == pid) total += own(child);  // ppid: field 4
  }
  return total;
}

}  // namespace vorn::bench

namespace vorn::bench {

long long SegmentsSentTo(pid_t pid, int port) {
  // The process's sockets, by inode.
  std::unordered_set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
  }
  if (ec) return -1;

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  long long total = 0;
  bool ok = true;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    struct {
      nlmsghdr nh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    if (send(nl, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) {
      ok = false;
      break;
    }
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done && ok;) {
      ssize_t n = recv(nl, buf, sizeof buf, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          ok = false;
          break;
        }
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_dport) != port || !inodes.count(d->idiag_inode)) continue;
        int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
        for (auto* a = reinterpret_cast<rtattr*>(d + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          constexpr size_t kEnd = offsetof(tcp_info, tcpi_data_segs_out) + sizeof(uint32_t);
          if (a->rta_type == INET_DIAG_INFO && RTA_PAYLOAD(a) >= kEnd) {
            tcp_info info{};
            memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof info));
            total += info.tcpi_data_segs_out;
          }
        }
      }
    }
  }
  close(nl);
  return ok ? total : -1;
}

}  // namespace vorn::bench
