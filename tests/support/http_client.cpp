/*
 * Sends HTTP/1.1 requests over a plain socket and feeds the received bytes to a Beast parser. A
 * request is serialised once, written by send(), and answered through read_reply(), which calls
 * fill() whenever the parser needs more bytes. Received bytes not yet parsed stay in buffer_
 * between calls, so raw reads and whole requests share one stream position. The free function and
 * HttpClient open a connection for each call, while HttpConnection keeps its own open for as long
 * as the server allows.
 */
#include "support/http_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

namespace vorn::test {

namespace http = boost::beast::http;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leaves status at its default of 0, which is how callers tell a transport failure from a reply.
HttpResponse Failure(const std::string& why) {
  HttpResponse out;
  out.body = why;
  return out;
}

}  // namespace

bool HttpResponse::has_header(const std::string& name) const {
  return headers.count(Lower(name)) > 0;
}

std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(std::string host, int port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {
  // A failure is not reported here: connected() is then false, and request() connects again and
  // returns the error text.
  connect(nullptr);
}

bool HttpConnection::connect(std::string* error) {
  // Bytes left from the previous connection would otherwise be parsed as the start of the next
  // reply.
  buffer_.clear();
  reused_ = false;
  fd_.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
  if (rc != 0) {
    if (error) *error = host_ + ": " + ::gai_strerror(rc);
    return false;
  }
  int err = 0;
  for (addrinfo* a = found; a != nullptr && !fd_.valid(); a = a->ai_next) {
    fd_.reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd_.valid()) {
      err = errno;
    } else if (::connect(fd_.get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      fd_.reset();
    }
  }
  ::freeaddrinfo(found);
  if (!fd_.valid()) {
    if (error) *error = std::string("connect: ") + std::strerror(err);
    return false;
  }
  // Each request leaves in one write; do not hold it back.
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// sockaddr_storage has room for either address family; the port is then read from the structure
// that matches the family.
int HttpConnection::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (!fd_.valid() || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

bool HttpConnection::send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // The kernel may take only part of the data, so `done` advances by what was accepted.
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The timeout covers one wait, not a whole reply, so a reply that trickles in can take longer in
// total.
int HttpConnection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  char chunk[65536];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n < 0) return -1;
  buffer_.append(chunk, static_cast<size_t>(n));
  return n > 0 ? 1 : 0;
}

std::optional<HttpResponse> HttpConnection::read(bool head, std::chrono::milliseconds timeout) {
  return read_reply(head, timeout, nullptr);
}

// Stops at the end of one reply and leaves later bytes in buffer_, so pipelined replies come out
// one per call.
std::optional<HttpResponse> HttpConnection::read_reply(bool head, std::chrono::milliseconds timeout,
                                                       bool* keep_alive) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(64 * 1024 * 1024);
  // Without eager, put() stops once the header is parsed; with it, one call goes on into the body.
  parser.eager(true);
  if (head) parser.skip(true);
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (!buffer_.empty()) {
      size_t used = parser.put(boost::asio::buffer(buffer_), ec);
      buffer_.erase(0, used);
      // The parser has too few bytes to go on, which is no failure. What it did not use stays in
      // buffer_, and fill() appends to it before the next try.
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return std::nullopt;
      }
      // Parses again only if the last call made progress and bytes remain. With nothing used,
      // repeating would spin on the same data, so more must be read first.
      if (parser.is_done() || (used > 0 && !buffer_.empty())) continue;
    }
    int got = fill(timeout);
    if (got < 0) return std::nullopt;
    if (got == 0) {
      // The end of the stream ends a body without a length, nothing else
      // (not a reply that never began: the server closed an idle connection).
      if (!parser.got_some()) return std::nullopt;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
    }
  }
  const auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& field : res) {
    std::string name = Lower(std::string(field.name_string()));
    // Repeated fields are joined in order of arrival: "a=1" and "b=2" become "a=1, b=2".
    auto [it, inserted] = out.headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  if (keep_alive) *keep_alive = parser.keep_alive();
  return out;
}

// Polls in steps of at most 50 ms until the deadline. A receive error, such as a reset, counts as
// closed just like an orderly end of stream.
bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    if (::recv(fd_.get(), chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

// A close by the server also makes the socket readable, so it counts as not quiet, as do unparsed
// bytes left over from an earlier read.
bool HttpConnection::quiet(std::chrono::milliseconds wait) {
  pollfd p{fd_.get(), POLLIN, 0};
  return buffer_.empty() && ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

HttpResponse HttpConnection::request(const std::string& method, const std::string& target,
                                     const std::string& body, const HttpHeaders& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // A colon in the host means a numeric IPv6 address, which needs brackets to set it apart from
  // the port: "::1" with port 8080 becomes "[::1]:8080".
  const bool v6 = host_.find(':') != std::string::npos;
  req.set(http::field::host, (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_));
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  std::ostringstream text;
  text << req;

  // A kept-alive connection that the server closed meanwhile fails before
  // any reply byte: try once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    if (!connected() && !connect(&error)) return Failure(error);
    // Read after the possible connect(), which clears reused_, so a connection opened in this
    // attempt counts as new and its failure is final.
    const bool was_reused = reused_;
    if (send(text.str())) {
      bool keep_alive = false;
      if (std::optional<HttpResponse> reply = read_reply(method == "HEAD", timeout_, &keep_alive)) {
        reused_ = true;
        // The server announced that it will close, so the descriptor is dropped now and the next
        // request connects afresh.
        if (!keep_alive) fd_.reset();
        return *reply;
      }
    }
    const bool nothing_came = buffer_.empty();
    fd_.reset();
    if (!was_reused || !nothing_came) return Failure("no complete reply");
  }
  return Failure("no complete reply");
}

HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body, const HttpHeaders& headers) {
  // The temporary connection lives until the reply has been returned by value, then its destructor
  // releases the socket.
  return HttpConnection(port).request(method, target, body, headers);
}

HttpResponse HttpClient::get(const std::string& target, const std::string& token) const {
  HttpHeaders h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return Http(port_, "GET", target, {}, h);
}

HttpResponse HttpClient::post(const std::string& target, const std::string& body,
                              const std::string& token) const {
  HttpHeaders h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return Http(port_, "POST", target, body, h);
}

// Touches nothing but port_, which no method changes, so concurrent calls share no state.
HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const std::string& body, const HttpHeaders& headers) const {
  return Http(port_, method, target, body, headers);
}

}  // namespace vorn::test
