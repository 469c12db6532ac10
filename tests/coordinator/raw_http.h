// A plain TCP client for tests that need control over the bytes on the wire
// (partial requests, pipelining, watching the server close the connection).
#ifndef VORN_TESTS_COORDINATOR_RAW_HTTP_H_
#define VORN_TESTS_COORDINATOR_RAW_HTTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vorn::test {

using namespace std::chrono_literals;

// One connection to 127.0.0.1:port. Not thread-safe.
class Conn {
 public:
  // A failed connect is only recorded, so a test has to check connected() before relying on the
  // connection.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Loops because the kernel may take only part of the data. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would kill the test; the error ends
  // the send silently.
  void send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& n) const {
      auto it = headers.find(n);
      return it == headers.end() ? "" : it->second;
    }
  };

  // Reads one reply; `head` means no body follows whatever Content-Length says.
  std::optional<Reply> read(bool head = false, std::chrono::milliseconds timeout = 5s) {
    size_t end;
    // Looks in buf_ before waiting, so a pipelined reply that arrived with the previous one is
    // returned without touching the socket. The timeout applies to each wait for bytes, not to the
    // whole reply.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    Reply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long.
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      r.headers[name] = value;
      pos = e + 2;
    }
    // An interim 1xx reply is returned on its own, and the final reply takes another read().
    if (!head && r.status != 204 && r.status != 304 && r.status >= 200) {
      // Without a Content-Length the body is left empty, and bytes that follow stay in buf_ for
      // the next read().
      size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (buf_.size() < len) {
        if (!fill(timeout)) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return r;
  }

  // True when the server closes the connection within `timeout` (bytes it
  // still sends are dropped).
  bool closedByPeer(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Waits in slices of at most 50 ms so that the deadline is checked again even when nothing
      // arrives.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
    }
    return false;
  }

  // True when nothing at all arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // Bytes left over from an earlier read count as arrived. A close by the server also makes the
    // socket readable, so it is not quiet either.
    return buf_.empty() && ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  // Appends what one recv returns; false covers timeout, error and close alike.
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned by read().
  std::string buf_;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_COORDINATOR_RAW_HTTP_H_
