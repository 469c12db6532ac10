/*
 * Keeps a fixed number of loopback connections busy from a single background thread, using poll
 * and one receive buffer per connection. The constructor starts the thread, which opens the
 * connections, then loops over reading, counting whole replies and reopening what was closed,
 * until the destructor sets the stop flag and joins. Counters and flags are atomics, so another
 * thread can read them while the loop runs. Descriptors and buffers are local to the loop and need
 * no lock.
 */
#include "support/crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorn::test {

namespace {

// Connects while the socket is still blocking, so the result is known on return, and switches to
// non-blocking afterwards so that one connection cannot stall the shared loop.
int Open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The length of the first whole reply in `buf` (header and Content-Length
// body), or 0 while it is incomplete.
size_t WholeReply(const std::string& buf) {
  // With the blank line at offset 40 and "Content-Length: 5", the reply is whole at 40 + 4 + 5 =
  // 49 bytes. Without a length in the header the body counts as empty, so a 204 ends at its blank
  // line.
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t body = 0;
  const size_t cl = buf.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) body = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  return buf.size() >= end + 4 + body ? end + 4 + body : 0;
}

}  // namespace

Crowd::Crowd(int port, int connections, std::string request, bool again)
    : request_(std::move(request)), again_(again) {
  thread_ = std::thread([this, port, connections] { run(port, connections); });
}

Crowd::~Crowd() {
  stop_.store(true);
  thread_.join();
}

void Crowd::run(int port, int connections) {
  std::vector<pollfd> fds(static_cast<size_t>(connections));
  std::vector<std::string> bufs(fds.size());
  auto start = [&](size_t i) {
    fds[i].fd = Open(port);
    fds[i].events = POLLIN;
    bufs[i].clear();
    if (fds[i].fd < 0) {
      // Stays false for the rest of the object's life, even if a later attempt on this slot
      // succeeds.
      ok_.store(false);
      return;
    }
    // A small request goes out whole into an empty socket buffer.
    if (::send(fds[i].fd, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) {
      ::close(fds[i].fd);
      // poll() ignores negative descriptors, and the main loop takes -1 as the sign to open this
      // slot again on its next pass.
      fds[i].fd = -1;
    }
  };
  for (size_t i = 0; i < fds.size() && !stop_.load(); ++i) start(i);
  char chunk[4096];
  while (!stop_.load()) {
    // The 20 ms limit makes an idle loop notice stop_ and retry unopened slots.
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0) {
        start(i);
        continue;
      }
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        closed_.fetch_add(1);
        start(i);
        continue;
      }
      bufs[i].append(chunk, static_cast<size_t>(n));
      // One read may complete several replies, so the loop runs until only a partial one is left.
      // The status has to be compared before erase() removes the reply.
      while (size_t len = WholeReply(bufs[i])) {
        replies_.fetch_add(1);
        if (bufs[i].compare(0, 12, "HTTP/1.1 503") == 0) refused_.fetch_add(1);
        bufs[i].erase(0, len);
        if (again_) ::send(fds[i].fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// With a soft limit of 1024 and a hard limit of 4096, 4000 raises the soft limit, 8192 returns
// false and changes nothing, and 512 is already met.
bool RaiseDescriptorLimit(long n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(n);
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace vorn::test
