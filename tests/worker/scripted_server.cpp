/*
 * One thread accepts loopback connections and starts a session thread for each, which reads
 * requests one after another, records each, waits the delay and sends what the replier returns.
 * mu_ guards the recorded requests and sessions_mu_ the descriptors and session threads. Sessions
 * never close their descriptor; the destructor does so once their threads have ended.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::worker::test {

ScriptedServer::ScriptedServer(std::string reply, std::chrono::milliseconds delay)
    : ScriptedServer([reply = std::move(reply)](const Captured&) { return reply; }) {
  delay_ = delay;
}

ScriptedServer::ScriptedServer(Replier replier) : replier_(std::move(replier)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back for url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 8);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // The shutdown wakes a blocked accept4; joining before the close keeps serve() from using a
  // closed descriptor.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  std::lock_guard<std::mutex> lock(sessions_mu_);
  // The accept thread has ended, so both lists are final. The shutdown makes a blocked read
  // return, letting the join finish.
  for (int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : sessions_) t.join();
  for (int fd : session_fds_) ::close(fd);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ScriptedServer::Captured> ScriptedServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedServer::serve() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    std::lock_guard<std::mutex> lock(sessions_mu_);
    session_fds_.push_back(fd);
    sessions_.emplace_back([this, fd] { session(fd); });
  }
}

void ScriptedServer::session(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    Captured c;
    c.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    size_t length = 0;
    // The match is case-sensitive and 16 is the length of "Content-Length: ". Without the header
    // the body is empty.
    if (size_t at = c.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(c.head.substr(at + 16));
    }
    while (buffer.size() < length) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    c.body = buffer.substr(0, length);
    // Bytes left over begin the next request on this connection.
    buffer.erase(0, length);
    c.at = std::chrono::steady_clock::now();
    {
      // Recorded before the delay and the reply, so a client that has its answer finds the request
      // in requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(c);
    }
    std::this_thread::sleep_for(delay_);
    const std::string reply = replier_(c);
    if (reply.empty()) {
      // The descriptor is closed by the destructor, never twice.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // "A" + kSplit + "B" sends A, runs between_, then sends B; the marker itself is not sent.
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE.
    if (size_t at = reply.find(kSplit); at != std::string::npos) {
      if (::send(fd, reply.data(), at, MSG_NOSIGNAL) < 0) return;
      if (between_) between_();
      const std::string rest = reply.substr(at + std::string(kSplit).size());
      if (::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) < 0) return;
      continue;
    }
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace vorn::worker::test
