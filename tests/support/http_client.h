// The HTTP/1.1 client of the tests and benchmarks (plain HTTP, usually to a
// server on 127.0.0.1): whole requests on a kept-alive connection, or raw bytes for
// tests that need control over the wire (partial requests, pipelining,
// watching the server close the connection). Replies are parsed by Beast.
#ifndef VORN_TESTS_SUPPORT_HTTP_CLIENT_H_
#define VORN_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/fd.h"

namespace vorn::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP reply.
struct HttpResponse {
  int status = 0;  // 0 when the request failed on the way (body says why)
  std::string body;
  // Header names in lower case; repeated headers joined with ", ".
  std::map<std::string, std::string> headers;
  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;  // "" when absent
};

// One connection to host:port, opened by the constructor. Not thread-safe:
// one per thread.
class HttpConnection {
 public:
  // `timeout`: how long a request may go without a byte of its reply.
  explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : HttpConnection("127.0.0.1", port, timeout) {}
  // `host`: a name or a numeric IPv4 or IPv6 address.
  HttpConnection(std::string host, int port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_.valid(); }
  // This end's TCP port; 0 when not connected.
  int local_port() const;

  // Sends one request and reads its reply, opening a new connection when
  // the server has closed this one, as a browser or libcurl does. `headers`
  // are sent as given after Host; Content-Length is added for a body and for
  // every POST and PUT. Errors give status 0 with the error text in body.
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = {}, const HttpHeaders& headers = {});
  HttpResponse get(const std::string& target, const HttpHeaders& headers = {}) {
    return request("GET", target, {}, headers);
  }
  HttpResponse post(const std::string& target, const std::string& body,
                    const HttpHeaders& headers = {}) {
    return request("POST", target, body, headers);
  }

  // Raw use: sends `data` as it is (false when the connection broke).
  bool send(const std::string& data);
  // Reads one reply; `head` means no body follows whatever Content-Length
  // says. nullopt when nothing complete arrives, with no byte for `timeout`,
  // or the bytes are no HTTP reply.
  std::optional<HttpResponse> read(bool head = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closes the connection within `timeout` (bytes it
  // still sends are dropped).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when nothing at all arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait);

 private:
  bool connect(std::string* error);
  // read(), also telling whether the server keeps the connection open.
  std::optional<HttpResponse> read_reply(bool head, std::chrono::milliseconds timeout,
                                         bool* keep_alive);
  // Appends what arrives within `timeout` to buffer_: 1, 0 at the end of
  // the stream, -1 on time-out or error.
  int fill(std::chrono::milliseconds timeout);

  std::string host_;
  int port_;
  std::chrono::milliseconds timeout_;
  Fd fd_;
  std::string buffer_;   // received and not yet parsed
  bool reused_ = false;  // a reply has come on this connection already
};

// One request on a new connection; see HttpConnection::request.
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body = {}, const HttpHeaders& headers = {});

// Convenience for the coordinator's API, each call on its own connection.
// Thread-safe.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {}
  // With "Authorization: Bearer <token>" when token is not empty.
  HttpResponse get(const std::string& target, const std::string& token = {}) const;
  HttpResponse post(const std::string& target, const std::string& body,
                    const std::string& token = {}) const;
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body, const HttpHeaders& headers) const;
  int port() const { return port_; }

 private:
  int port_;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_HTTP_CLIENT_H_
