#include "http/server.h"

#include "http/held_reply.h"
#include "http/request_reader.h"
#include "vorn/host_port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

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
constexpr Clock::rep kNoIdle = std::numeric_limits<Clock::rep>::max();

int maxHeld(const ServerOptions& o) {
  if (o.max_held_replies > 0) return o.max_held_replies;
  const int cap = std::max(o.max_connections, 1);
  return std::max(cap - cap / 4, 1);
}

std::size_t maxNewcomers(const ServerOptions& o) {
  return static_cast<std::size_t>(std::max(o.max_connections / 4, 1));
}

// Errors as Go's net package words them: "bind: address already in use".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool splitAddr(const std::string& addr, std::string* host, std::string* port, std::string* err) {
  std::string_view h, p;
  switch (split_host_port(addr, &h, &p)) {
    case HostPortError::kMissingPort:
      *err = "listen tcp: address " + addr + ": missing port in address";
      return false;
    case HostPortError::kMissingBracket:
      *err = "listen tcp: address " + addr + ": missing ']' in address";
      return false;
    case HostPortError::kTooManyColons:
      *err = "listen tcp: address " + addr + ": too many colons in address";
      return false;
    case HostPortError::kNone:
      break;
  }
  *host = h;
  *port = p.empty() ? "0" : std::string(p);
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
  struct Conn;

  // One I/O thread's event loop and the connections it serves. `conns` is
  // only touched on the loop's own thread.
  struct Loop {
    // Declared first: pending sessions leave them as the context goes.
    std::vector<Conn*> conns;
    std::list<Conn*> idle;  // waiting for a request, in the order they began to
    // When the first of `idle` began to wait (kNoIdle: none); read by the
    // acceptor to pick the loop to make room on.
    std::atomic<Clock::rep> oldest_idle{kNoIdle};
    asio::io_context ioc{1};
    asio::steady_timer sweep{ioc};
    std::thread thread;
  };

  // One connection, served by one coroutine on one loop; the shutdown code
  // reaches it through its loop. `deadline` bounds the socket operation that
  // the coroutine waits on (none while a handler runs); the loop's sweep
  // closes the socket once it passes.
  struct Conn {
    Conn(tcp::socket s, Loop& l) : socket(std::move(s)), loop(l) {}
    tcp::socket socket;
    Loop& loop;
    bool idle = false;  // in loop.idle, at idle_pos
    std::list<Conn*>::iterator idle_pos;
    Clock::time_point idle_since;
    bool evicted = false;  // closed while idle to make room for a newcomer
    // While a held reply waits (see hold()): the timer it sleeps on, which
    // a wake, the client's leaving and the shutdown cancel.
    asio::steady_timer wake{socket.get_executor()};
    bool holding = false;
    bool watching = false;  // a readiness wait on the socket is pending
    bool gone = false;      // the client closed its end while held
    Clock::time_point deadline = Clock::time_point::max();
    std::string head;  // the reply's status line and header fields, reused
  };

  Impl(Handler h, ServerOptions o, InlineHandler ih)
      : handler(std::move(h)),
        inline_handler(std::move(ih)),
        opt(std::move(o)),
        budget(opt.max_buffered_bytes),
        io_threads(opt.io_threads > 0 ? opt.io_threads
                                      : std::clamp<int>(std::thread::hardware_concurrency(), 1, 8)),
        loops(makeLoops(io_threads)),
        handler_pool(opt.handler_threads > 0
                         ? opt.handler_threads
                         : std::max<int>(16, 4 * std::thread::hardware_concurrency())),
        acceptor(loops[0]->ioc),
        sweep_period(sweepPeriod(opt)),
        max_held(maxHeld(opt)),
        max_newcomers(maxNewcomers(opt)) {}

  static std::vector<std::unique_ptr<Loop>> makeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }
  // Deadlines are checked this often: a small part of the shortest limit.
  static Clock::duration sweepPeriod(const ServerOptions& o) {
    auto shortest =
        std::min({o.header_timeout, o.request_timeout, o.write_timeout, o.idle_timeout});
    return std::clamp<Clock::duration>(shortest / 10, std::chrono::milliseconds(5),
                                       std::chrono::milliseconds(250));
  }

  Handler handler;
  InlineHandler inline_handler;  // may be empty
  ServerOptions opt;
  BufferBudget budget;
  int io_threads;
  std::vector<std::unique_ptr<Loop>> loops;
  asio::thread_pool handler_pool;  // declared after the loops: destroyed before them
  // Lives on the first loop, like the accept loop and the shutdown's close
  // of it: an acceptor is not safe for concurrent use.
  tcp::acceptor acceptor;
  Clock::duration sweep_period;
  const int max_held;
  const std::size_t max_newcomers;

  // A connection accepted at the cap, waiting for a slot; `loop` serves it.
  struct Newcomer {
    tcp::socket socket;
    Loop* loop;
    Clock::time_point until;
  };

  std::mutex mu;
  std::condition_variable cv;
  int open_conns = 0;              // guarded by mu
  std::deque<Newcomer> newcomers;  // guarded by mu; oldest first
  // Idle connections still to be closed for waiting newcomers: one per
  // newcomer that no closing connection has been counted for yet.
  std::atomic<int> evictions_wanted{0};
  std::atomic<int> held_now{0};  // connections holding a reply
  bool accepting = false;        // guarded by mu
  bool stop = false;             // guarded by mu; ends serve()
  std::atomic<bool> shutting_down{false};
  std::atomic<int> running_handlers{0};
  int bound_port = 0;  // set by listen(), before any I/O thread runs

  std::string listen(const std::string& addr);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  asio::awaitable<bool> awaitNextRequest(Conn& c, RequestReader& reader);
  asio::awaitable<bool> readRequest(Conn& c, RequestReader& reader);
  asio::awaitable<bool> answerRequest(const std::shared_ptr<Conn>& c, RequestReader& reader);
  template <class Work>
  asio::awaitable<Response> runOnPool(Work work);
  asio::awaitable<Response> answer(Request& req);
  asio::awaitable<std::optional<Response>> hold(std::shared_ptr<Conn> c, Response res);
  void watchClient(const std::shared_ptr<Conn>& c);
  static void stopWatching(Conn& c);
  asio::awaitable<bool> send(Conn& c, std::string_view head, std::string_view body);
  static bool clientGone(Conn& c);
  asio::awaitable<void> undelivered(Response& res);
  asio::awaitable<void> writeAndClose(Conn& c, int status, std::string_view text);
  asio::awaitable<void> lingerClose(Conn& c);
  void startSweep(Loop& loop);
  void startSession(Loop& loop, tcp::socket socket);
  void markIdle(Conn& c);
  void unmarkIdle(Conn& c);
  static void publishIdle(Loop& loop);
  Loop* longestIdleLoop();
  void evictWanted(Loop& loop);
  void lessWanted();
  void refuseNewcomers(bool all);
  bool takeHeldSlot();
  void forget(Conn& c);
  void report(std::string_view what, std::exception_ptr e);
  void runIo(Loop& loop);
};

std::string HttpServer::Impl::listen(const std::string& addr) {
  std::string host, port, err;
  if (!splitAddr(addr, &host, &port, &err)) return err;
  // An empty host listens on every interface: IPv6 and IPv4 on one socket
  // where the machine has IPv6, IPv4 alone otherwise.
  boost::system::error_code ec;
  tcp::resolver resolver(loops[0]->ioc);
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
  std::size_t next = 0;
  while (true) {
    // Connections go to the loops in turn; each stays on its loop.
    Loop& loop = *loops[next];
    auto [ec, socket] = co_await acceptor.async_accept(loop.ioc, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little, as the load may pass.
      asio::steady_timer t(loops[0]->ioc, backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    next = (next + 1) % loops.size();
    backoff = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Replies are first tried with a plain send; only what the socket does
    // not take at once waits for the loop.
    socket.non_blocking(true, ignored);
    enum { kAdmitted, kWaiting, kRefused } fate = kRefused;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down.load()) {
        fate = kRefused;
      } else if (open_conns < std::max(opt.max_connections, 1)) {
        ++open_conns;
        fate = kAdmitted;
      } else if (newcomers.size() < max_newcomers) {
        // Full: it waits, unread, for an idle connection to be closed (or
        // any to end), and is refused if none is within admission_wait.
        newcomers.push_back(Newcomer{std::move(socket), &loop, Clock::now() + opt.admission_wait});
        evictions_wanted.fetch_add(1);
        fate = kWaiting;
      }
    }
    if (fate == kAdmitted) {
      startSession(loop, std::move(socket));
    } else if (fate == kWaiting) {
      if (Loop* l = longestIdleLoop()) asio::post(l->ioc, [this, l] { evictWanted(*l); });
    } else {
      refuse(socket);
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  accepting = false;
  cv.notify_all();
}

void HttpServer::Impl::startSession(Loop& loop, tcp::socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket), loop);
  asio::co_spawn(loop.ioc, session(conn), [this, conn](std::exception_ptr e) {
    if (e) report("connection ended by an exception", e);
    forget(*conn);
  });
}

// On the connection's loop. Each loop's idle list is in the order the waits
// began, so its front has waited longest.
void HttpServer::Impl::markIdle(Conn& c) {
  Loop& loop = c.loop;
  c.idle = true;
  c.idle_since = Clock::now();
  c.idle_pos = loop.idle.insert(loop.idle.end(), &c);
  if (loop.idle.size() == 1) publishIdle(loop);
  // A newcomer waits for room: make it now (this one, or one idle longer).
  if (evictions_wanted.load() > 0) evictWanted(loop);
}

void HttpServer::Impl::unmarkIdle(Conn& c) {
  if (!c.idle) return;
  c.idle = false;
  const bool first = c.idle_pos == c.loop.idle.begin();
  c.loop.idle.erase(c.idle_pos);
  if (first) publishIdle(c.loop);
}

void HttpServer::Impl::publishIdle(Loop& loop) {
  loop.oldest_idle.store(
      loop.idle.empty() ? kNoIdle : loop.idle.front()->idle_since.time_since_epoch().count());
}

// The loop whose longest-idle connection has waited longest; null when no
// connection is idle.
HttpServer::Impl::Loop* HttpServer::Impl::longestIdleLoop() {
  Loop* best = nullptr;
  Clock::rep oldest = kNoIdle;
  for (auto& l : loops) {
    const Clock::rep t = l->oldest_idle.load();
    if (t < oldest) {
      oldest = t;
      best = l.get();
    }
  }
  return best;
}

// On `loop`'s thread: closes its longest-idle connections while newcomers
// still want room. A closed connection's slot goes to the oldest newcomer
// when its session ends (forget).
void HttpServer::Impl::evictWanted(Loop& loop) {
  while (!loop.idle.empty()) {
    int w = evictions_wanted.load();
    do {
      if (w <= 0) return;
    } while (!evictions_wanted.compare_exchange_weak(w, w - 1));
    Conn* c = loop.idle.front();
    unmarkIdle(*c);
    c->evicted = true;
    boost::system::error_code ignored;
    c->socket.close(ignored);
  }
  // This loop has no idle connection left: another one may.
  if (evictions_wanted.load() > 0) {
    Loop* other = longestIdleLoop();
    if (other && other != &loop) asio::post(other->ioc, [this, other] { evictWanted(*other); });
  }
}

void HttpServer::Impl::lessWanted() {
  int w = evictions_wanted.load();
  while (w > 0 && !evictions_wanted.compare_exchange_weak(w, w - 1)) {
  }
}

// Refuses the newcomers whose wait is over, or all of them.
void HttpServer::Impl::refuseNewcomers(bool all) {
  std::vector<tcp::socket> out;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = Clock::now();
    while (!newcomers.empty() && (all || newcomers.front().until <= now)) {
      out.push_back(std::move(newcomers.front().socket));
      newcomers.pop_front();
      lessWanted();
    }
  }
  for (tcp::socket& s : out) refuse(s);
}

bool HttpServer::Impl::takeHeldSlot() {
  if (held_now.fetch_add(1) < max_held) return true;
  held_now.fetch_sub(1);
  return false;
}

void HttpServer::Impl::startSweep(Loop& loop) {
  loop.sweep.expires_after(sweep_period);
  loop.sweep.async_wait([this, &loop](boost::system::error_code ec) {
    if (ec) return;
    if (&loop == loops[0].get()) refuseNewcomers(false);
    const auto now = Clock::now();
    for (Conn* c : loop.conns) {
      if (c->deadline <= now) {
        // Ends the socket operation the connection's coroutine waits on.
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->deadline = Clock::time_point::max();
      }
    }
    startSweep(loop);
  });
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
void HttpServer::Impl::runIo(Loop& loop) {
  while (true) {
    try {
      loop.ioc.run();
      return;
    } catch (...) {
      report("I/O thread caught an exception", std::current_exception());
    }
  }
}

// The connection has ended: its slot goes to the oldest waiting newcomer,
// if any, or is freed.
void HttpServer::Impl::forget(Conn& c) {
  boost::system::error_code ignored;
  c.socket.close(ignored);
  std::optional<Newcomer> next;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!newcomers.empty() && !shutting_down.load()) {
      next.emplace(std::move(newcomers.front()));
      newcomers.pop_front();
      // A connection that ended by itself made this room: one eviction
      // fewer is needed.
      if (!c.evicted) lessWanted();
    } else if (--open_conns == 0) {
      cv.notify_all();
    }
  }
  if (next) startSession(*next->loop, std::move(next->socket));
}

template <class Work>
asio::awaitable<Response> HttpServer::Impl::runOnPool(Work work) {
  // Handlers block, so they run on their own pool; the coroutine resumes on
  // its loop afterwards. One post each way. Callers pass work that captures
  // only references and pointers: GCC 12 may destroy a coroutine argument's
  // temporary twice, harmless only for such a lambda.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [this, &work](auto completion) {
        auto loop_ex = asio::get_associated_executor(completion);
        asio::post(handler_pool, [this, work = std::move(work), loop_ex,
                                  completion = std::move(completion)]() mutable {
          running_handlers.fetch_add(1);
          Response res;
          try {
            res = work();
          } catch (...) {
            res = Response{};
            res.status = 500;
          }
          running_handlers.fetch_sub(1);
          asio::post(loop_ex, [completion = std::move(completion), res = std::move(res)]() mutable {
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
  req.queuedAt = Clock::now();
  co_return co_await runOnPool([this, &req] { return handler(req); });
}

// Waits out a held reply without a thread: the coroutine sleeps on the
// connection's timer until a wake, the hold's deadline, the client's leaving
// or the shutdown. A wake runs its continuation on the pool, which may hold
// again. Returns the reply to send, or nullopt when the client has gone.
asio::awaitable<std::optional<Response>> HttpServer::Impl::hold(std::shared_ptr<Conn> c,
                                                                Response res) {
  watchClient(c);
  std::shared_ptr<HeldReply> last;
  while (res.held) {
    std::shared_ptr<HeldReply> h = std::move(res.held);
    // Over the cap of held replies the hold ends at once, as at its deadline.
    const bool counted = takeHeldSlot();
    if (last) h->inheritObservers(*last);
    last = h;
    std::weak_ptr<Conn> weak = c;
    bool woken = h->attach([weak, ex = c->socket.get_executor()] {
      asio::post(ex, [weak] {
        if (auto conn = weak.lock()) conn->wake.cancel();
      });
    });
    c->holding = true;
    while (!woken) {
      if (!counted || c->gone || shutting_down.load() || Clock::now() >= h->deadline()) {
        if (!h->giveUp()) break;  // a wake came first
        if (counted) held_now.fetch_sub(1);
        c->holding = false;
        stopWatching(*c);
        if (c->gone) co_return std::nullopt;
        Response out = h->atDeadline();
        h->answered(out);
        co_return out;
      }
      c->wake.expires_at(h->deadline());
      co_await c->wake.async_wait(kTuple);
      woken = h->woken();
    }
    if (counted) held_now.fetch_sub(1);
    c->holding = false;
    std::function<Response()> next = h->takeNext();
    res = co_await runOnPool([&next] { return next(); });
  }
  stopWatching(*c);
  last->answered(res);
  co_return res;
}

// A held client that closes its end makes the socket readable with nothing
// to read: that ends the hold. Bytes of a next (pipelined) request end the
// watch instead; they are read after this reply.
void HttpServer::Impl::watchClient(const std::shared_ptr<Conn>& c) {
  c->watching = true;
  c->socket.async_wait(tcp::socket::wait_read, [this, c](boost::system::error_code ec) {
    if (ec || !c->watching) return;
    char byte;
    boost::system::error_code rec;
    std::size_t n = c->socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      watchClient(c);
      return;
    }
    c->watching = false;
    if (rec || n == 0) {
      c->gone = true;
      c->wake.cancel();
    }
  });
}

void HttpServer::Impl::stopWatching(Conn& c) {
  if (!c.watching) return;
  c.watching = false;
  boost::system::error_code ignored;
  c.socket.cancel(ignored);
}

// Writes `head` then `body`: one send system call when the socket takes it
// all, which is the rule for small replies; the rest under the write limit.
// False when the connection failed.
asio::awaitable<bool> HttpServer::Impl::send(Conn& c, std::string_view head,
                                             std::string_view body) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                         asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  std::size_t sent = c.socket.write_some(bufs, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (sent >= head.size() + body.size()) co_return true;
  if (sent < head.size()) {
    bufs[0] = asio::buffer(head.data() + sent, head.size() - sent);
  } else {
    bufs[0] = asio::const_buffer();
    bufs[1] = asio::buffer(body.data() + (sent - head.size()), body.size() - (sent - head.size()));
  }
  c.deadline = Clock::now() + opt.write_timeout;
  auto [wec, n] = co_await asio::async_write(c.socket, bufs, kTuple);
  (void)n;
  c.deadline = Clock::time_point::max();
  co_return !wec;
}

// Whether the client has closed its end (or the connection broke) while its
// request was served: seen by the hold's watch, or a peek that finds the end
// of input. Bytes of a next request, or nothing yet, leave it open.
bool HttpServer::Impl::clientGone(Conn& c) {
  if (c.gone) return true;
  char byte;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return n <= 0;
}

// Runs the reply's undelivered callback, if any, on the handler pool; the
// connection stays counted meanwhile, so a shutdown waits for it.
asio::awaitable<void> HttpServer::Impl::undelivered(Response& res) {
  if (!res.undelivered) co_return;
  // The callback lives in this frame, and the work captures only a reference:
  // GCC 12 may destroy a temporary passed to a coroutine twice, which must
  // not free anything.
  std::function<void()> hand_back = std::move(res.undelivered);
  co_await runOnPool([&hand_back] {
    hand_back();
    return Response{};
  });
}

// One connection: wait for a request, read it whole, answer it, and go on
// while the client keeps the connection alive.
asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Conn> c) {
  Loop& loop = c->loop;
  loop.conns.push_back(c.get());
  struct Unlist {
    Loop& loop;
    Conn* conn;
    ~Unlist() { std::erase(loop.conns, conn); }
  } unlist{loop, c.get()};

  RequestReader reader(budget, opt.max_header_bytes, kMaxRequestBody, opt.body_limit);
  for (bool first = true;; first = false) {
    if (!first && !reader.hasInput() && !co_await awaitNextRequest(*c, reader)) co_return;
    if (!co_await readRequest(*c, reader)) co_return;
    if (!co_await answerRequest(c, reader)) co_return;
  }
}

// Between requests the connection costs one small buffer; it waits for the
// next request's first byte under the idle limit. False: the connection ends.
asio::awaitable<bool> HttpServer::Impl::awaitNextRequest(Conn& c, RequestReader& reader) {
  if (shutting_down.load()) co_return false;
  reader.shrinkIdle();
  auto space = reader.prepare(kIdleReadChunk);
  if (space.size() == 0) co_return false;
  // Leaves the idle list however the wait ends, the coroutine's destruction
  // included.
  struct Unidle {
    Impl& s;
    Conn& c;
    ~Unidle() { s.unmarkIdle(c); }
  } unidle{*this, c};
  markIdle(c);
  if (c.evicted) co_return false;
  c.deadline = Clock::now() + opt.idle_timeout;
  auto [ec, n] = co_await c.socket.async_read_some(space, kTuple);
  unmarkIdle(c);
  c.deadline = Clock::time_point::max();
  // Closed to make room: a request that arrived in the same instant is
  // dropped with the connection, as any keep-alive client must expect.
  if (ec || c.evicted) co_return false;
  reader.commit(n);
  co_return true;
}

// Reads the request's head and body, answering "100 Continue" when asked.
// Both deadlines count from the request's first byte and are never pushed
// back: a client cannot stretch them by trickling bytes. False: the
// connection ends (timed out, reset, closed, or refused with an answer).
asio::awaitable<bool> HttpServer::Impl::readRequest(Conn& c, RequestReader& reader) {
  const auto start = Clock::now();
  auto limit = start + opt.header_timeout;
  bool header_phase = true;
  while (true) {
    const RequestReader::Step step = reader.parse();
    if (header_phase && reader.headerDone()) {
      header_phase = false;
      limit = start + opt.request_timeout;
    }
    switch (step) {
      case RequestReader::Step::kExpectContinue: {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await send(c, kContinue, {})) co_return false;
        continue;
      }
      case RequestReader::Step::kReject:
        co_await writeAndClose(c, reader.rejection().status, reader.rejection().text);
        co_return false;
      case RequestReader::Step::kRequest:
      case RequestReader::Step::kTooLarge:
        co_return true;
      case RequestReader::Step::kNeedMore:
        break;
    }
    auto space = reader.prepare(kReadChunk);
    if (space.size() == 0) {
      co_await writeAndClose(c, 503, "503 Service Unavailable");
      co_return false;
    }
    // A timeout, a reset or the client's end of input: nothing sensible to
    // answer.
    if (Clock::now() >= limit) co_return false;
    c.deadline = limit;
    auto [ec, n] = co_await c.socket.async_read_some(space, kTuple);
    c.deadline = Clock::time_point::max();
    if (ec) co_return false;
    reader.commit(n);
  }
}

// Runs the request's handler (holding the reply while a handler asks it to)
// and sends the reply. False: the connection ends.
asio::awaitable<bool> HttpServer::Impl::answerRequest(const std::shared_ptr<Conn>& c,
                                                      RequestReader& reader) {
  Response res;
  bool head;
  {
    Request req = reader.take();
    head = req.method == "HEAD";
    res = co_await answer(req);
    if (res.held) {
      std::optional<Response> last = co_await hold(c, std::move(res));
      if (!last) co_return false;
      res = std::move(*last);
    }
  }
  reader.requestDone();
  const bool again = reader.keepAlive() && !shutting_down.load();
  writeReplyHead(res, reader.version(), head, again, &c->head);
  // A reply that hands something over is sent only to a client still there.
  if (res.undelivered && clientGone(*c)) {
    co_await undelivered(res);
    co_return false;
  }
  if (!co_await send(*c, c->head, res.body)) {
    co_await undelivered(res);
    co_return false;
  }
  if (c->head.capacity() > 4096) c->head = std::string();
  if (!again) {
    co_await lingerClose(*c);
    co_return false;
  }
  co_return true;
}

// The server's own error replies, sent before the request reached a handler.
asio::awaitable<void> HttpServer::Impl::writeAndClose(Conn& c, int status, std::string_view text) {
  const std::string out = plainReplyText(status, text);
  if (co_await send(c, out, {})) co_await lingerClose(c);
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client has read it. So: stop sending, then
// read and drop whatever still arrives for a short while before closing.
asio::awaitable<void> HttpServer::Impl::lingerClose(Conn& c) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.deadline = Clock::now() + std::chrono::milliseconds(500);
  char drop[4096];
  while (true) {
    auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(drop), kTuple);
    (void)n;
    if (rec) break;
  }
  c.deadline = Clock::time_point::max();
}

HttpServer::HttpServer(Handler handler, ServerOptions options, InlineHandler inline_handler)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options),
                                   std::move(inline_handler))) {}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : HttpServer([&router](Request& r) { return router.dispatch(r); },
                 [&router](ServerOptions o) {
                   if (!o.body_limit) {
                     o.body_limit = [&router](const Request& r) { return router.bodyLimit(r); };
                   }
                   return o;
                 }(std::move(options)),
                 [&router](Request& r) { return router.dispatchInline(r); }) {}

HttpServer::~HttpServer() {
  for (auto& loop : impl_->loops) loop->ioc.stop();
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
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
  asio::co_spawn(s.loops[0]->ioc, s.acceptLoop(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : s.loops) {
    guards.push_back(asio::make_work_guard(loop->ioc));
    s.startSweep(*loop);
    loop->thread = std::thread([&s, l = loop.get()] { s.runIo(*l); });
  }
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
  asio::post(s.loops[0]->ioc, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    s.refuseNewcomers(true);
  });
  for (auto& loop : s.loops) {
    asio::post(loop->ioc, [l = loop.get()] {
      for (Impl::Conn* c : l->conns) {
        if (c->idle) {
          boost::system::error_code ignored;
          c->socket.close(ignored);
        }
        // A held request is answered now, as at its deadline.
        if (c->holding) c->wake.cancel();
      }
    });
  }
  std::unique_lock<std::mutex> lock(s.mu);
  bool done = s.cv.wait_until(lock, until, [&s] { return s.open_conns == 0 && !s.accepting; });
  s.stop = true;
  s.cv.notify_all();
  return done ? std::string() : std::string("context deadline exceeded");
}

int socketsAtLimits(const ServerOptions& options) {
  return std::max(options.max_connections, 1) + static_cast<int>(maxNewcomers(options)) + 1;
}

bool HttpServer::handlersIdle() const {
  return impl_->running_handlers.load() == 0;
}

}  // namespace vorn::http
