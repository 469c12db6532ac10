// vorn-hold-bodies: memory of a coordinator while many unauthenticated
// clients each hold an unfinished request body (see bench/README.md).
//
//   vorn-hold-bodies --port P --pid PID [--connections 500] [--body 1048576]
//                    [--hold-seconds 5]
//
// Opens the connections at once; on each it sends the header of
// "POST /v1/tasks" with Content-Length --body and then all of the body but
// its last byte, and keeps the connection open. Meanwhile it reads the
// coordinator's resident memory (VmRSS of PID) and asks "GET /healthz" on a
// fresh connection every 250 ms. Then it closes every connection and reads
// the memory again after two seconds. Prints one line per figure; the exit
// status is 1 when a health check went unanswered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

int Connect(int port, bool non_blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (non_blocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Milliseconds until "GET /healthz" answered 200, or -1.
long HealthCheck(int port) {
  auto start = Clock::now();
  int fd = Connect(port, false);
  if (fd < 0) return -1;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  while (Clock::now() - start < 2s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Holder {
  int fd = -1;
  std::size_t sent = 0;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, pid = 0, connections = 500, hold_seconds = 5;
  std::size_t body = 1 << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (k == "--port")
      port = static_cast<int>(v);
    else if (k == "--pid")
      pid = static_cast<int>(v);
    else if (k == "--connections")
      connections = static_cast<int>(v);
    else if (k == "--body")
      body = static_cast<std::size_t>(v);
    else if (k == "--hold-seconds")
      hold_seconds = static_cast<int>(v);
  }
  if (port <= 0 || pid <= 0) {
    std::fprintf(stderr,
                 "usage: vorn-hold-bodies --port P --pid PID [--connections N] "
                 "[--body BYTES] [--hold-seconds S]\n");
    return 2;
  }

  const long rss_before = RssKiB(pid);
  const std::string header =
      "POST /v1/tasks HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
  const std::string payload = header + std::string(body - 1, 'x');

  std::vector<Holder> holders(static_cast<std::size_t>(connections));
  int refused_connect = 0;
  for (auto& h : holders) {
    h.fd = Connect(port, true);
    if (h.fd < 0) {
      h.closed = true;
      ++refused_connect;
    }
  }

  long rss_peak = rss_before;
  long health_worst = 0;
  int health_failed = 0, health_checks = 0;
  auto next_check = Clock::now();
  const auto until = Clock::now() + std::chrono::seconds(hold_seconds);
  while (Clock::now() < until) {
    // Push body bytes wherever the socket takes them.
    for (auto& h : holders) {
      if (h.closed || h.sent == payload.size()) continue;
      ssize_t n = ::send(h.fd, payload.data() + h.sent, payload.size() - h.sent, MSG_NOSIGNAL);
      if (n > 0) {
        h.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        h.closed = true;
      }
    }
    rss_peak = std::max(rss_peak, RssKiB(pid));
    if (Clock::now() >= next_check) {
      long ms = HealthCheck(port);
      ++health_checks;
      if (ms < 0) ++health_failed;
      health_worst = std::max(health_worst, ms);
      next_check = Clock::now() + 250ms;
    }
    std::this_thread::sleep_for(5ms);
  }

  // Still held at the end: sent everything but the last byte, and open.
  int holding = 0;
  for (auto& h : holders) {
    if (h.closed) continue;
    char c;
    ssize_t n = ::recv(h.fd, &c, 1, MSG_PEEK);
    bool answered_or_closed = n >= 0;  // a reply (503) or an orderly close
    if (!answered_or_closed && h.sent == payload.size()) ++holding;
  }
  const long rss_during = RssKiB(pid);
  for (auto& h : holders) {
    if (h.fd >= 0) ::close(h.fd);
  }
  std::this_thread::sleep_for(2s);
  const long rss_after = RssKiB(pid);
  const long health_after = HealthCheck(port);

  std::printf("connections opened         %d of %d\n", connections - refused_connect, connections);
  std::printf("bodies held to the end     %d (the rest answered 503 or closed)\n", holding);
  std::printf("RSS before                 %.1f MiB\n", rss_before / 1024.0);
  std::printf("RSS peak while holding     %.1f MiB\n", rss_peak / 1024.0);
  std::printf("RSS at the end of holding  %.1f MiB\n", rss_during / 1024.0);
  std::printf("RSS 2 s after closing      %.1f MiB\n", rss_after / 1024.0);
  std::printf("health checks while holding %d, unanswered %d, slowest %ld ms\n", health_checks,
              health_failed, health_worst);
  std::printf("health check afterwards    %s\n", health_after >= 0 ? "200" : "unanswered");
  return health_failed == 0 && health_after >= 0 ? 0 : 1;
}
