// The HTTP/1.1 server: asynchronous Beast sessions on an io_context, one
// coroutine per connection; handlers run on a separate thread pool because
// they block on the database.
//
// Limits per connection: 5 s to read a request header, 15 s to read the
// whole request including its body, 30 s to write a response, 60 s idle
// between keep-alive requests. Bodies longer than kMaxRequestBody are not
// read: the request reaches the handler flagged, and the connection is closed
// after the reply.
#ifndef VORN_COORDINATOR_HTTP_SERVER_H_
#define VORN_COORDINATOR_HTTP_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"

namespace vorn::http {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  int io_threads = 0;       // 0: one per CPU, at most 4
  int handler_threads = 0;  // 0: max(16, 4 per CPU)
};

// Owns its threads. listen() and run() are called once, in that order, from
// one thread; shutdown(), port() and handlersIdle() may be called from any
// thread while run() blocks. The destructor waits for running handlers, so
// do not destroy a server whose handlers may never return.
class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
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
