#include "support/turn_counting_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/net.h"

namespace vorn::test {
namespace {

bool SendAll(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}

struct Pair {
  int client;
  int server;
  bool client_spoke_last = false;
};

}  // namespace

TurnCountingRelay::TurnCountingRelay(int target_port) : target_port_(target_port) {
  int port = 0;
  int fd = ListenOnLoopback(&port);
  if (fd < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  port_ = port;
  thread_ = std::thread([this] { relay_loop(); });
}

TurnCountingRelay::~TurnCountingRelay() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// One thread relays every connection: the clients here are a handful of
// pooled database connections, and one loop sees each turn in order.
void TurnCountingRelay::relay_loop() {
  std::vector<Pair> pairs;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    const size_t polled = pairs.size();
    if (fds[1].revents != 0) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int s = ConnectToLoopback(target_port_);
        if (s >= 0) {
          pairs.push_back({c, s});
        } else {
          close(c);
        }
      }
    }
    std::vector<Pair> open;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair p = pairs[i];
      bool alive = true;
      for (int side = 0; side < 2 && alive && i < polled; ++side) {
        if (fds[2 + 2 * i + side].revents == 0) continue;
        const bool from_client = side == 0;
        ssize_t n = recv(from_client ? p.client : p.server, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          alive = false;
          break;
        }
        if (from_client && !p.client_spoke_last) ++turns_;
        p.client_spoke_last = from_client;
        alive = SendAll(from_client ? p.server : p.client, buf, n);
      }
      if (alive) {
        open.push_back(p);
      } else {
        close(p.client);
        close(p.server);
      }
    }
    pairs = std::move(open);
  }
  for (const Pair& p : pairs) {
    close(p.client);
    close(p.server);
  }
}

}  // namespace vorn::test
