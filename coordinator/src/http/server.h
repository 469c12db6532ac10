// The HTTP/1.1 server: one event loop (an io_context) per I/O thread, each
// connection served by one coroutine on one loop, so a request that needs no
// blocking is read, answered and written on one thread without a hand-off.
// Handlers that block on the database run on a separate thread pool.
//
// Limits per connection: 5 s to read a request header, 15 s to read the
// whole request including its body (counted from its first byte, whatever
// the client does meanwhile), 30 s to write a response, 60 s idle between
// keep-alive requests. Each loop checks them every tenth of the shortest
// limit, at most every 250 ms, so a limit may be passed by that much before
// the connection is closed. Bodies longer than kMaxRequestBody are not read: the
// request reaches the handler flagged, and the connection is closed after the
// reply. A header block over max_header_bytes gets 431 and the connection is
// closed.
//
// A handler may answer later (Response::later, http/held_reply.h): the
// connection then waits on its loop with no handler thread and no read
// deadline until the reply is woken, its own deadline passes, the client
// closes its end (the request is dropped) or shutdown() begins (it is
// answered as at its deadline). max_held_replies bounds how many wait.
//
// Limits for the whole process, so that no crowd of unauthenticated clients
// can exhaust memory: at most max_connections open connections, and at most
// max_buffered_bytes of request bytes held in read buffers and bodies not yet
// handled (a request that would pass it gets 503 and its connection is
// closed).
//
// At the connection cap an idle keep-alive connection (one waiting between
// requests) never keeps a newcomer out: the newcomer waits, unread, while the
// connection that has been idle longest on a loop is closed to make room, and
// then takes its place. A newcomer waits at most admission_wait for a slot (a
// connection turning idle or closing); then, or when a quarter of
// max_connections already wait, it gets 503 and is closed. Connections that
// are reading a request (a slow client's header included: at most the
// 5 s header limit), running a handler, writing or holding a reply are
// never closed for a newcomer.
//
// At most max_held_replies connections hold a reply at once, so that held
// requests never take the slots other requests need: a further held reply
// is answered at once with its deadline reply.
#ifndef VORN_COORDINATOR_HTTP_SERVER_H_
#define VORN_COORDINATOR_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace vorn::http {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  int io_threads = 0;                         // 0: one per CPU, at most 8
  int handler_threads = 0;                    // 0: max(16, 4 per CPU)
  std::size_t max_header_bytes = 64 << 10;    // request line and header fields; at most 64 KiB
  std::size_t max_buffered_bytes = 64 << 20;  // all connections together
  int max_connections = 1024;
  // 0: max_connections less a quarter, kept for requests that do not wait.
  int max_held_replies = 0;
  // How long a newcomer waits for a slot at the connection cap.
  std::chrono::milliseconds admission_wait{1000};
  // The largest body of a request, by its method and target; unset:
  // kMaxRequestBody for every request. A server built on a Router asks the
  // router (Router::bodyLimit). The declared length is charged to
  // max_buffered_bytes before the body is read, whatever the limit.
  std::function<std::size_t(const Request&)> body_limit;
  // Told about a failure that ended a connection or an I/O loop abnormally
  // (an exception); none by default.
  std::function<void(std::string_view)> log;
};

// Sockets the server may have open at its limits: every connection, the
// newcomers waiting for a slot and the listening socket.
int socketsAtLimits(const ServerOptions& options);

// Answers a request on the I/O thread when that needs no blocking; returns
// nullopt to send it to the handler pool instead. An exception is answered
// 500.
using InlineHandler = std::function<std::optional<Response>(Request&)>;

// Owns its threads. listen() and run() are called once, in that order, from
// one thread; shutdown(), port() and handlersIdle() may be called from any
// thread while run() blocks. The destructor waits for running handlers, so
// do not destroy a server whose handlers may never return.
class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {}, InlineHandler inline_handler = {});
  // Serves `router`, which must outlive the server: its kInline routes and
  // its own 404/405 replies on the I/O threads, every other route on the pool.
  explicit HttpServer(const Router& router, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves and binds `addr` ("host:port", empty host = all interfaces;
  // port 0 picks a free one). Returns "" on success, or the error text, for
  // example "listen tcp 127.0.0.1:8080: bind: address already in use".
  std::string listen(const std::string& addr);
  // The bound port after a successful listen(); 0 before.
  int port() const;
  // Serves on the bound socket until shutdown() has finished. Blocks.
  void run();
  // listen() then run(): returns "" after a requested shutdown, or the
  // listen error.
  std::string serve(const std::string& addr);

  // Graceful shutdown: stops accepting, closes idle connections, lets the
  // requests in flight finish and then closes their connections. Returns ""
  // once every connection is closed, or "context deadline exceeded" when
  // `deadline` passes first (the remaining connections are then left open).
  std::string shutdown(std::chrono::steady_clock::duration deadline);

  // True when no handler is still running (all handler threads idle).
  bool handlersIdle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http

#endif  // VORN_COORDINATOR_HTTP_SERVER_H_
