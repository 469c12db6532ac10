#include "http/server.h"

#include "http/request_reader.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vorn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIdleReadChunk = 1024;
constexpr std::size_t kReadChunk = 16384;

// Errors as Go's net package words them: "bind: address already in use".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool splitAddr(const std::string& addr, std::string* host, std::string* port, std::string* err) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    *err = "listen tcp: address " + addr + ": missing port in address";
    return false;
  }
  std::string h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') {
      *err = "listen tcp: address " + addr + ": missing ']' in address";
      return false;
    }
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    *err = "listen tcp: address " + addr + ": too many colons in address";
    return false;
  }
  *host = h;
  *port = addr.substr(colon + 1);
  if (port->empty()) *port = "0";
  bool numeric =
      std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric && (port->size() > 5 || std::stoi(*port) > 65535)) {
    *err = "listen tcp: address " + *port + ": invalid port";
    return false;
  }
  return true;
}

// Over the connection limit: a short 503 if the socket takes it at once,
// then close. No coroutine and no buffer, so refusing stays cheap.
template <class Socket>
void refuse(Socket& socket) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kReply.data(), kReply.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

struct HttpServer::Impl {
  // One connection's state, shared by its coroutine and the shutdown code.
  // `idle` is only touched on the connection's strand.
  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool idle = false;
  };

  Impl(Handler h, ServerOptions o, InlineHandler ih)
      : handler(std::move(h)),
        inline_handler(std::move(ih)),
        opt(std::move(o)),
        budget(opt.max_buffered_bytes),
        io_threads(opt.io_threads > 0 ? opt.io_threads
                                      : std::clamp<int>(std::thread::hardware_concurrency(), 1, 4)),
        ioc(io_threads),
        handler_pool(opt.handler_threads > 0
                         ? opt.handler_threads
                         : std::max<int>(16, 4 * std::thread::hardware_concurrency())),
        acceptor(ioc),
        accept_strand(asio::make_strand(ioc)) {}

  Handler handler;
  InlineHandler inline_handler;  // may be empty
  ServerOptions opt;
  BufferBudget budget;
  int io_threads;
  asio::io_context ioc;
  asio::thread_pool handler_pool;  // declared after ioc: destroyed before it
  tcp::acceptor acceptor;
  // The accept loop and the shutdown's close of the acceptor both run here:
  // an acceptor is not safe for concurrent use, and closing it on another
  // I/O thread while the loop starts its next accept races on its state.
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool accepting = false;                           // guarded by mu
  bool stop = false;                                // guarded by mu; ends serve()
  std::atomic<bool> shutting_down{false};
  std::atomic<int> running_handlers{0};
  int bound_port = 0;  // set by listen(), before any I/O thread runs

  std::string listen(const std::string& addr);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  asio::awaitable<Response> runHandler(Request& req);
  asio::awaitable<Response> answer(Request& req);
  asio::awaitable<void> writeAndClose(beast::tcp_stream& stream, int status, std::string_view text);
  asio::awaitable<void> lingerClose(beast::tcp_stream& stream);
  void forget(const std::shared_ptr<Conn>& c);
  void report(std::string_view what, std::exception_ptr e);
  void runIo();
};

std::string HttpServer::Impl::listen(const std::string& addr) {
  std::string host, port, err;
  if (!splitAddr(addr, &host, &port, &err)) return err;
  // An empty host listens on every interface: IPv6 and IPv4 on one socket
  // where the machine has IPv6, IPv4 alone otherwise.
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto flags =
      host.empty() ? tcp::resolver::passive | tcp::resolver::numeric_host : tcp::resolver::passive;
  auto results = resolver.resolve(host.empty() ? "::" : host, port, flags, ec);
  if (ec || results.empty()) {
    return "listen tcp: lookup " + (host.empty() ? port : host) + ": " +
           lowerFirst(ec ? ec.message() : "no such host");
  }
  const tcp::endpoint ep = results.begin()->endpoint();

  auto try_open = [&](const tcp::endpoint& e) {
    boost::system::error_code e2;
    if (acceptor.is_open()) acceptor.close(e2);
    acceptor.open(e.protocol(), e2);
    if (e2) return e2;
    acceptor.set_option(asio::socket_base::reuse_address(true), e2);
    if (host.empty()) acceptor.set_option(asio::ip::v6_only(false), e2);
    acceptor.bind(e, e2);
    if (e2) return e2;
    acceptor.listen(asio::socket_base::max_listen_connections, e2);
    return e2;
  };
  ec = try_open(ep);
  if (ec && host.empty() && ec != asio::error::address_in_use) {
    ec = try_open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return "listen tcp " + addr + ": bind: " + lowerFirst(ec.message());
  }
  bound_port = acceptor.local_endpoint(ec).port();
  return {};
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little, as the load may pass.
      asio::steady_timer t(ioc, backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (conns.size() < static_cast<std::size_t>(std::max(opt.max_connections, 1))) {
        conn = std::make_shared<Conn>(std::move(socket));
        conns.insert(conn);
      }
    }
    if (!conn) {
      refuse(socket);
      continue;
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, session(conn), [this, conn](std::exception_ptr e) {
      if (e) report("connection ended by an exception", e);
      forget(conn);
    });
  }
  std::lock_guard<std::mutex> lock(mu);
  accepting = false;
  cv.notify_all();
}

void HttpServer::Impl::report(std::string_view what, std::exception_ptr e) {
  if (!opt.log) return;
  std::string text(what);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {
  }
  opt.log(text);
}

// An exception that escapes a completion handler would end the thread and
// with it the process; it is reported and the loop goes on.
void HttpServer::Impl::runIo() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (...) {
      report("I/O thread caught an exception", std::current_exception());
    }
  }
}

void HttpServer::Impl::forget(const std::shared_ptr<Conn>& c) {
  boost::system::error_code ignored;
  c->stream.socket().close(ignored);
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(c);
  if (conns.empty()) cv.notify_all();
}

asio::awaitable<Response> HttpServer::Impl::runHandler(Request& req) {
  // Handlers block, so they run on their own pool; the coroutine resumes on
  // the connection's strand afterwards. One post each way: thread wake-ups
  // are the main cost of a small request.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [this, &req](auto completion) {
        auto strand = asio::get_associated_executor(completion);
        asio::post(
            handler_pool, [this, &req, strand, completion = std::move(completion)]() mutable {
              running_handlers.fetch_add(1);
              Response res;
              try {
                res = handler(req);
              } catch (...) {
                res = Response{};
                res.status = 500;
              }
              running_handlers.fetch_sub(1);
              asio::dispatch(strand,
                             [completion = std::move(completion), res = std::move(res)]() mutable {
                               std::move(completion)(std::move(res));
                             });
            });
      },
      asio::use_awaitable);
}

asio::awaitable<Response> HttpServer::Impl::answer(Request& req) {
  if (inline_handler) {
    std::optional<Response> res;
    try {
      res = inline_handler(req);
    } catch (...) {
      res = Response{};
      res->status = 500;
    }
    if (res) co_return std::move(*res);
  }
  co_return co_await runHandler(req);
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Conn> c) {
  beast::tcp_stream& stream = c->stream;
  RequestReader reader(budget, opt.max_header_bytes, kMaxRequestBody);
  bool first = true;
  while (true) {
    if (!first && !reader.hasInput()) {
      // Between requests the connection costs one small buffer; it waits
      // for the next request's first byte under the idle limit.
      if (shutting_down.load()) co_return;
      reader.shrinkIdle();
      auto space = reader.prepare(kIdleReadChunk);
      if (space.size() == 0) co_return;
      c->idle = true;
      stream.expires_after(opt.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(space, kTuple);
      c->idle = false;
      if (ec) co_return;
      reader.commit(n);
    }
    first = false;

    // Both deadlines count from the request's first byte and are never
    // pushed back: a client cannot stretch them by trickling bytes.
    const auto start = Clock::now();
    stream.expires_at(start + opt.header_timeout);
    bool header_phase = true;
    RequestReader::Step step;
    while (true) {
      step = reader.parse();
      if (header_phase && reader.headerDone()) {
        header_phase = false;
        stream.expires_at(start + opt.request_timeout);
      }
      if (step == RequestReader::Step::kExpectContinue) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, kTuple);
        (void)cn;
        if (cec) co_return;
        continue;
      }
      if (step != RequestReader::Step::kNeedMore) break;
      auto space = reader.prepare(kReadChunk);
      if (space.size() == 0) {
        co_await writeAndClose(stream, 503, "503 Service Unavailable");
        co_return;
      }
      // A timeout, a reset or the client's end of input: nothing sensible
      // to answer.
      auto [ec, n] = co_await stream.async_read_some(space, kTuple);
      if (ec) co_return;
      reader.commit(n);
    }
    if (step == RequestReader::Step::kReject) {
      co_await writeAndClose(stream, reader.rejection().status, reader.rejection().text);
      co_return;
    }

    Response res;
    bool head;
    {
      Request req = reader.take();
      head = req.method == "HEAD";
      res = co_await answer(req);
    }
    reader.requestDone();
    const bool again = reader.keepAlive() && !shutting_down.load();
    auto out = buildReply(std::move(res), reader.version(), head, again);

    stream.expires_after(opt.write_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, kTuple);
    (void)wn;
    if (wec) co_return;
    if (!again) {
      co_await lingerClose(stream);
      co_return;
    }
  }
}

// The server's own error replies, sent before the request reached a handler.
asio::awaitable<void> HttpServer::Impl::writeAndClose(beast::tcp_stream& stream, int status,
                                                      std::string_view text) {
  auto out = buildPlainReply(status, text);
  stream.expires_after(opt.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, kTuple);
  (void)n;
  if (!ec) co_await lingerClose(stream);
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client has read it. So: stop sending, then
// read and drop whatever still arrives for a short while before closing.
asio::awaitable<void> HttpServer::Impl::lingerClose(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(std::chrono::milliseconds(500));
  char drop[4096];
  while (true) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(drop), kTuple);
    (void)n;
    if (rec) co_return;
  }
}

HttpServer::HttpServer(Handler handler, ServerOptions options, InlineHandler inline_handler)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options),
                                   std::move(inline_handler))) {}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : HttpServer([&router](Request& r) { return router.dispatch(r); }, std::move(options),
                 [&router](Request& r) { return router.dispatchInline(r); }) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->handler_pool.join();
}

std::string HttpServer::listen(const std::string& addr) {
  return impl_->listen(addr);
}

int HttpServer::port() const {
  return impl_->bound_port;
}

void HttpServer::run() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stop || !s.acceptor.is_open()) return;
    s.accepting = true;
  }
  asio::co_spawn(s.accept_strand, s.acceptLoop(), asio::detached);
  auto guard = asio::make_work_guard(s.ioc);
  for (int i = 0; i < s.io_threads; ++i) s.threads.emplace_back([&s] { s.runIo(); });
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return s.stop; });
}

std::string HttpServer::serve(const std::string& addr) {
  std::string err = listen(addr);
  if (!err.empty()) return err;
  run();
  return {};
}

std::string HttpServer::shutdown(std::chrono::steady_clock::duration deadline) {
  Impl& s = *impl_;
  const auto until = Clock::now() + deadline;
  s.shutting_down.store(true);
  asio::post(s.accept_strand, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  });
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& c : s.conns) {
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) {
          boost::system::error_code ignored;
          c->stream.socket().close(ignored);
        }
      });
    }
  }
  std::unique_lock<std::mutex> lock(s.mu);
  bool done = s.cv.wait_until(lock, until, [&s] { return s.conns.empty() && !s.accepting; });
  s.stop = true;
  s.cv.notify_all();
  return done ? std::string() : std::string("context deadline exceeded");
}

bool HttpServer::handlersIdle() const {
  return impl_->running_handlers.load() == 0;
}

}  // namespace vorn::http
