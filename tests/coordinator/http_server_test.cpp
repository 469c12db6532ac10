// The HTTP server on a real socket: keep-alive, HEAD, body limits, the time
// limits (shortened here), handlers off the I/O threads, graceful shutdown.
#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/held_reply.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/socket_stats.h"
#include "support/sync.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpResponse;
using test::PollUntil;

// A server on a free loopback port with a test handler.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : server_(std::move(h), o) { start(); }
  TestServer(const Router& r, ServerOptions o) : server_(r, o) { start(); }
  ~TestServer() {
    if (thread_.joinable()) {
      server_.shutdown(2s);
      thread_.join();
    }
  }
  const std::string& error() const { return err_; }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  // Shuts down (once) and waits for run() to return.
  std::string shutdown(std::chrono::milliseconds deadline) {
    std::string r = server_.shutdown(deadline);
    thread_.join();
    return r;
  }

 private:
  void start() {
    err_ = server_.listen("127.0.0.1:0");
    if (err_.empty()) thread_ = std::thread([this] { server_.run(); });
  }

  HttpServer server_;
  std::string err_;
  std::thread thread_;
};

// Answers with the request's shape: "METHOD path body-size too-large".
Response echo(Request& r) {
  Response res;
  res.headers.set("Content-Type", "text/plain");
  res.body = r.method + " " + r.path + " " + std::to_string(r.body.size()) + " " +
             (r.bodyTooLarge ? "too-large" : "ok");
  return res;
}

std::string post(const std::string& path, size_t content_length, const std::string& extra = {}) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(content_length) + "\r\n" +
         extra + "\r\n";
}

TEST(HttpServer, KeepAliveHeadAndPipelining) {
  TestServer s(echo);
  ASSERT_EQ(s.error(), "");
  HttpConnection c(s.port());
  ASSERT_TRUE(c.connected());

  c.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a 0 ok");
  EXPECT_EQ(r1->header("content-length"), "11");
  EXPECT_NE(r1->header("date"), "");
  EXPECT_EQ(r1->header("connection"), "");

  // HEAD: the GET reply's headers and length, no body bytes (the next reply
  // on the connection would be garbled otherwise).
  c.send("HEAD /a HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r2 = c.read(/*head=*/true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->header("content-length"), "12");
  EXPECT_EQ(r2->header("content-type"), "text/plain");
  EXPECT_TRUE(c.quiet(200ms));

  // Two requests in one write are answered in order.
  c.send(
      "GET /b HTTP/1.1\r\nHost: t\r\n\r\nPOST /c HTTP/1.1\r\nHost: t\r\nContent-Length: "
      "3\r\n\r\nxyz");
  auto r3 = c.read();
  auto r4 = c.read();
  ASSERT_TRUE(r3 && r4);
  EXPECT_EQ(r3->body, "GET /b 0 ok");
  EXPECT_EQ(r4->body, "POST /c 3 ok");

  // Connection: close is honoured.
  c.send("GET /d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto r5 = c.read();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(HttpServer, Http10ClosesUnlessKeepAliveAsked) {
  TestServer s(echo);
  HttpConnection a(s.port());
  a.send("GET /x HTTP/1.0\r\n\r\n");
  auto r = a.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /x 0 ok");
  EXPECT_TRUE(a.closed_by_peer());

  HttpConnection b(s.port());
  b.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(b.read());
  b.send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r2 = b.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET /y 0 ok");
}

TEST(HttpServer, BodyOfExactlyOneMebibyteIsRead) {
  TestServer s(echo);
  HttpConnection c(s.port());
  c.send(post("/p", 1048576) + std::string(1048576, 'a'));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /p 1048576 ok");
  EXPECT_EQ(r->header("connection"), "");
  c.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");  // still usable
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET /again 0 ok");
}

TEST(HttpServer, LongerBodyIsFlaggedAndTheConnectionClosed) {
  TestServer s(echo);
  {
    HttpConnection c(s.port());
    c.send(post("/p", 1048577) + std::string(1048577, 'a'));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /p 0 too-large");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Chunked, so the size is only known while reading.
    HttpConnection c(s.port());
    std::string chunk(600000, 'b');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    c.send("POST /q HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(size_line) + chunk + "\r\n" + size_line + chunk + "\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /q 0 too-large");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// A route may read a larger body than the rest; its limit is applied from
// the request's method and path, to a declared length and to a chunked body.
TEST(HttpServer, RouteWithItsOwnBodyLimit) {
  Router router;
  router.handle("POST /big", echo, Router::kOnPool, 3 << 20);
  router.handle("POST /small", echo);
  router.handle("GET /big", echo);
  TestServer s(router, {});
  auto send = [&](const std::string& request) {
    HttpConnection c(s.port());
    c.send(request);
    std::optional<HttpResponse> r = c.read();
    return r ? r->body : "no reply";
  };
  auto chunked = [](const std::string& path, size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + line +
           std::string(size, 'c') + "\r\n0\r\n\r\n";
  };
  EXPECT_EQ(send(post("/big", 3 << 20) + std::string(3 << 20, 'a')), "POST /big 3145728 ok");
  EXPECT_EQ(send(post("/big", (3 << 20) + 1) + std::string((3 << 20) + 1, 'a')),
            "POST /big 0 too-large");
  EXPECT_EQ(send(chunked("/big", 3 << 20)), "POST /big 3145728 ok");
  EXPECT_EQ(send(chunked("/big", (3 << 20) + 1)), "POST /big 0 too-large");
  EXPECT_EQ(send(post("/small", (1 << 20) + 1) + std::string((1 << 20) + 1, 'a')),
            "POST /small 0 too-large");
  EXPECT_EQ(send(chunked("/small", (1 << 20) + 1)), "POST /small 0 too-large");
  EXPECT_EQ(router.bodyLimit([] {
    Request r;
    r.method = "PUT";
    r.path = r.rawPath = "/big";
    return r;
  }()),
            kMaxRequestBody);
}

TEST(HttpServer, HandlerThatIgnoresTheBodyStillAnswers) {
  TestServer s([](Request&) {
    Response res;
    res.body = "fine";
    return res;
  });
  HttpConnection c(s.port());
  c.send(post("/hb", 5 << 20) + std::string(5 << 20, 'z'));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpServer, ExpectContinueGetsAnInterimReply) {
  TestServer s(echo);
  HttpConnection c(s.port());
  c.send(post("/e", 4, "Expect: 100-continue\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("body");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /e 4 ok");
}

TEST(HttpServer, NoContentHasNeitherBodyNorType) {
  TestServer s([](Request&) {
    Response res;
    res.status = 204;
    return res;
  });
  HttpConnection c(s.port());
  c.send("GET /claim HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->headers.count("content-type"), 0u);
  EXPECT_EQ(r->headers.count("content-length"), 0u);
  EXPECT_TRUE(c.quiet(200ms));
  c.send("GET /claim HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 204);
}

TEST(HttpServer, MalformedRequestsAndThrowingHandlers) {
  TestServer s([](Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    return Response{};
  });
  {
    HttpConnection c(s.port());
    c.send("NOT A REQUEST\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    HttpConnection c(s.port());
    c.send("GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  {
    HttpConnection c(s.port());
    c.send("GET /x HTTP/1.1\r\n\r\n");  // no Host
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    HttpConnection c(s.port());
    c.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
  }
}

// A handler that blocks must not hold up other connections: with one I/O
// thread, the second request is only answered if handlers run elsewhere.
TEST(HttpServer, HandlersRunOffTheIoThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool fast_done = false;
  test::Event slow_running;
  ServerOptions o;
  o.io_threads = 1;
  o.handler_threads = 4;
  TestServer s(
      [&](Request& r) {
        Response res;
        if (r.path == "/slow") {
          slow_running.set();
          std::unique_lock<std::mutex> lock(mu);
          res.body = cv.wait_for(lock, 5s, [&] { return fast_done; }) ? "after-fast" : "timed-out";
        } else {
          std::lock_guard<std::mutex> lock(mu);
          fast_done = true;
          cv.notify_all();
          res.body = "fast";
        }
        return res;
      },
      o);
  HttpConnection slow(s.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(slow_running.wait_for(5s));
  HttpConnection fast(s.port());
  fast.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  auto rf = fast.read();
  auto rs = slow.read(false, 10s);
  ASSERT_TRUE(rf && rs);
  EXPECT_EQ(rf->body, "fast");
  EXPECT_EQ(rs->body, "after-fast");
}

TEST(HttpServer, TimeLimits) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.request_timeout = 600ms;
  o.idle_timeout = 400ms;
  TestServer s(echo, o);

  HttpConnection silent(s.port());  // sends nothing at all
  HttpConnection partial(s.port());
  partial.send("GET /x HTTP/1.1\r\nHost:");
  HttpConnection slow_body(s.port());
  slow_body.send(post("/p", 10) + "12345");
  EXPECT_TRUE(silent.closed_by_peer(3s));
  EXPECT_TRUE(partial.closed_by_peer(3s));
  EXPECT_TRUE(slow_body.closed_by_peer(3s));

  // A keep-alive connection is closed after the idle limit, not before.
  HttpConnection idle(s.port());
  idle.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.quiet(150ms));
  EXPECT_TRUE(idle.closed_by_peer(3s));
}

TEST(HttpServer, GracefulShutdown) {
  test::Event slow_running, release;
  TestServer s([&](Request& r) {
    if (r.path == "/slow") {
      slow_running.set();
      release.wait_for(10s);
    }
    return echo(r);
  });
  HttpConnection idle(s.port());
  idle.send("GET /warm HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.read());
  HttpConnection busy(s.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(slow_running.wait_for(5s));

  std::string result = "unset";
  std::thread stopper([&] { result = s.shutdown(5s); });
  EXPECT_TRUE(idle.closed_by_peer(2s));  // idle keep-alive: closed at once
  // No longer accepting (the listener closes on another thread).
  EXPECT_TRUE(PollUntil([&] { return !HttpConnection(s.port()).connected(); }, 2s));
  release.set();
  auto r = busy.read();  // in flight: finishes, then the connection closes
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /slow 0 ok");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  stopper.join();
  EXPECT_EQ(result, "");
  EXPECT_TRUE(s.server().handlersIdle());
}

TEST(HttpServer, ShutdownDeadline) {
  TestServer s(echo);
  HttpConnection stuck(s.port());
  stuck.send(post("/p", 10) + "123");  // a request that never completes
  // Connections are accepted in order: once a later one is answered, `stuck`
  // is counted (the answered one is idle and closed by the shutdown).
  HttpConnection later(s.port());
  later.send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(later.read());
  EXPECT_EQ(s.shutdown(300ms), "context deadline exceeded");
}

// Header fields the parser cannot store used to end the process; now every
// oversized header block is 431 and the server goes on serving.
TEST(HttpServer, OversizedHeadersAnswer431AndServingGoesOn) {
  TestServer s(echo);
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  struct Case {
    const char* what;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"value of 65,534 bytes", "X-A: " + std::string(65534, 'a') + "\r\n", 431},
      {"name of 65,534 bytes", std::string(65534, 'n') + ": v\r\n", 431},
      {"value of 70,000 bytes", "X-A: " + std::string(70000, 'a') + "\r\n", 431},
      {"3,000 fields", many, 431},
      {"value of 60,000 bytes", "X-A: " + std::string(60000, 'a') + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection conn(s.port());
    conn.send("GET /h HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_TRUE(conn.closed_by_peer());
    }
    HttpConnection other(s.port());
    other.send("GET /still HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r2 = other.read();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "GET /still 0 ok");
  }
}

// A body whose length cannot be determined, a second Host or a broken chunk
// is refused with 400 and the connection closed, so the bytes that follow
// are never served as a request of their own.
TEST(HttpServer, UnframeableRequestsAre400AndClose) {
  TestServer s(echo);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string te = "POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;  // of the first reply when it is 200
  };
  const Case cases[] = {
      {"xchunked", te + "xchunked\r\n\r\n", 400, ""},
      {"chunked, identity", te + "chunked, identity\r\n\r\n", 400, ""},
      {"identity", te + "identity\r\n\r\n", 400, ""},
      {"chunked twice", te + "chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"chunked then identity field",
       te + "chunked\r\nTransfer-Encoding: identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"chunked beside Content-Length",
       te + "chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"identity beside Content-Length", te + "identity\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
      {"two Host headers", "GET /h HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"chunk size not hex", te + "chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"chunk size overflows", te + "chunked\r\n\r\nfffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400,
       ""},
      {"chunk line never ends", te + "chunked\r\n\r\n3;e=" + std::string(70000, 'e'), 400, ""},
      {"chunked, well formed", te + "Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "POST /t 3 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection conn(s.port());
    conn.send(c.request + smuggled);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(conn.closed_by_peer());
    } else {
      EXPECT_EQ(r->body, c.body);
      auto next = conn.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET /smuggled 0 ok");
    }
  }
}

// The tests' and benchmarks' client: requests share one kept-alive
// connection, and a connection the server closes is replaced.
TEST(TestHttpClient, KeepsItsConnectionAndReplacesAClosedOne) {
  ServerOptions o;
  o.max_connections = 1;
  TestServer s(echo, o);
  HttpConnection c(s.port());
  for (const char* path : {"/a", "/b"}) {
    HttpResponse r = c.post(path, "xyz");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string("POST ") + path + " 3 ok");
  }
  // Its one connection waits idle, so a newcomer takes its place: the
  // server closes it, and the client's next request goes on a new one.
  EXPECT_EQ(HttpConnection(s.port()).get("/other").status, 200);
  HttpResponse after = c.get("/after");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "GET /after 0 ok");

  TestServer t(echo);
  HttpConnection d(t.port());
  HttpResponse closing = d.get("/close", {{"Connection", "close"}});
  EXPECT_EQ(closing.status, 200) << closing.body;
  EXPECT_EQ(closing.header("connection"), "close");
  HttpResponse next = d.get("/next");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.body, "GET /next 0 ok");
}

// At the connection cap a newcomer takes the place of the connection that
// has waited longest between requests. Connections reading a request or
// holding a reply are never closed for it: with none idle, the newcomer gets
// 503 after its wait. Held replies are capped below the connection cap.
TEST(HttpServer, ConnectionCapMakesRoomFromIdleConnectionsOnly) {
  ServerOptions o;
  o.max_connections = 4;
  o.max_held_replies = 2;
  o.admission_wait = 1s;
  o.io_threads = 2;  // connections on both loops
  // Requests that trickle their header must outlast the test, however slow
  // the machine.
  o.header_timeout = o.request_timeout = 60s;
  std::mutex mu;
  std::vector<std::shared_ptr<HeldReply>> holds;  // guarded by mu
  TestServer s(
      [&](Request& r) {
        if (r.path != "/hold") return echo(r);
        Response at_deadline;
        at_deadline.body = "not held";
        auto held =
            std::make_shared<HeldReply>(std::chrono::steady_clock::now() + 20s, at_deadline);
        std::lock_guard<std::mutex> lock(mu);
        holds.push_back(held);
        return Response::later(std::move(held));
      },
      o);
  // The server keeps a held reply (a second reference) once it has counted it.
  auto heldByServer = [&](size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (holds.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (holds[i].use_count() < 3) return false;
    }
    return true;
  };
  auto request = [](HttpConnection& c, const std::string& path) {
    EXPECT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  };
  HttpConnection older(s.port()), held1(s.port()), held2(s.port()), newer(s.port());
  request(older, "/older");
  ASSERT_TRUE(older.read());
  request(held1, "/hold");
  request(held2, "/hold");
  ASSERT_TRUE(PollUntil([&] { return heldByServer(2); }, 10s));
  EXPECT_TRUE(held1.quiet(0ms));
  EXPECT_TRUE(held2.quiet(0ms));
  // Over the cap of held replies: answered at once, as at the deadline.
  request(newer, "/hold");
  std::optional<HttpResponse> r = newer.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "not held");

  // Full, two idle: the one idle longest makes room.
  HttpConnection first(s.port());
  request(first, "/first");
  r = first.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /first 0 ok");
  EXPECT_TRUE(older.closed_by_peer(2s));
  request(newer, "/still");  // on its own connection, not a new one
  r = newer.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /still 0 ok");

  // Full, none idle (two read a header, two hold): refused after the wait;
  // no one is closed for it.
  HttpConnection slow(s.port());  // takes the place of `first`
  slow.send("GET /slow HTTP/1.1\r\n");
  ASSERT_TRUE(PollUntil([&] { return test::UnreadBytesAt(s.port()) == 0; }, 10s));
  HttpConnection busy(s.port());  // and of `newer`
  busy.send("GET /busy HTTP/1.1\r\n");
  ASSERT_TRUE(PollUntil([&] { return test::UnreadBytesAt(s.port()) == 0; }, 5s));
  HttpConnection extra(s.port());
  request(extra, "/extra");
  r = extra.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_TRUE(held1.quiet(0ms));
  EXPECT_TRUE(held2.quiet(0ms));

  // A connection that ends while a newcomer waits hands it its place.
  HttpConnection waiting(s.port());
  request(waiting, "/waiting");
  EXPECT_TRUE(waiting.quiet(100ms));
  EXPECT_TRUE(busy.send("Host: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(busy.read());
  r = waiting.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /waiting 0 ok");
  EXPECT_TRUE(slow.send("Host: t\r\n\r\n"));
  r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /slow 0 ok");
}

// Buffered request bytes of all connections share one budget: a request
// that would pass it is 503 and closed, small requests still pass when it is
// all taken, and the bytes come back when requests finish.
TEST(HttpServer, BufferBudgetRefusesAndIsGivenBack) {
  ServerOptions o;
  o.max_buffered_bytes = 256 << 10;
  TestServer s(echo, o);
  HttpConnection holder(s.port());
  holder.send(post("/hold", 240000) + std::string(120000, 'h'));  // half the body
  // The server has taken it all in (into the budget) once nothing is left
  // unread on its side.
  ASSERT_TRUE(PollUntil([&] { return test::UnreadBytesAt(s.port()) == 0; }, 5s));

  HttpConnection big(s.port());
  big.send(post("/big", 20000));
  auto refused = big.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(big.closed_by_peer());

  HttpConnection small(s.port());
  small.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  auto ok = small.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "GET /small 0 ok");

  holder.send(std::string(120000, 'h'));
  auto held = holder.read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "POST /hold 240000 ok");

  // Had any of it leaked, the budget would run out within a few rounds.
  for (int i = 0; i < 8; ++i) {
    HttpConnection c(s.port());
    c.send(post("/again", 200000) + std::string(200000, 'a'));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "POST /again 200000 ok") << i;
  }
}

// The whole-request limit counts from the first byte: neither an interim
// "100 Continue" nor a body trickled byte by byte pushes it back.
TEST(HttpServer, TricklingClientCannotStretchTheRequestLimit) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.request_timeout = 600ms;
  TestServer s(echo, o);
  for (bool expect_continue : {false, true}) {
    SCOPED_TRACE(expect_continue ? "with 100-continue" : "plain");
    HttpConnection c(s.port());
    c.send(post("/slow", 1000, expect_continue ? "Expect: 100-continue\r\n" : ""));
    if (expect_continue) {
      auto interim = c.read();
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->status, 100);
    }
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // would take 10 s to finish
      c.send("x");
      closed = c.closed_by_peer(100ms);
    }
    EXPECT_TRUE(closed);
  }
}

// With every pool thread blocked, inline routes (the health check, the
// console) and the router's own replies still answer.
TEST(HttpServer, InlineRoutesAnswerWhileThePoolIsBlocked) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Router router;
  router.handle("GET /block", [&](Request&) {
    blocked.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    Response res;
    res.body = "released";
    return res;
  });
  router.handle(
      "GET /healthz",
      [](Request&) {
        return Response{200, {}, "ok", {}, {}};
      },
      Router::kInline);
  router.handle(
      "GET /",
      [](Request& r) {
        return Response{200, {}, "file " + r.path, {}, {}};
      },
      Router::kInline);
  ServerOptions o;
  o.handler_threads = 2;
  o.io_threads = 1;
  TestServer s(router, o);
  HttpConnection b1(s.port()), b2(s.port());
  b1.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  b2.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  PollUntil([&] { return blocked.load() >= 2; }, 5s, 20ms);
  ASSERT_EQ(blocked.load(), 2);

  HttpConnection c(s.port());
  for (const char* path : {"/healthz", "/app.js", "/healthz"}) {
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, std::string(path) == "/healthz" ? "ok" : "file /app.js");
  }
  c.send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  auto r405 = c.read();
  ASSERT_TRUE(r405);
  EXPECT_EQ(r405->status, 405);

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r1 = b1.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "released");
}

// The server writes replies without Beast's serializer; the bytes must be
// Beast's all the same, whatever the status, method, version and the header
// fields that a handler sets (Content-Length and Connection are the server's).
TEST(ReplyHead, SameBytesAsBeast) {
  auto with = [](int status, std::vector<std::pair<std::string, std::string>> fields,
                 std::string body) {
    Response r;
    r.status = status;
    for (auto& [k, v] : fields) r.headers.add(k, v);
    r.body = std::move(body);
    return r;
  };
  struct Case {
    const char* what;
    Response res;
  };
  // The server's Date may tick between the two calls.
  auto undated = [](std::string bytes) {
    std::size_t at = bytes.find("\r\nDate: ");
    if (at != std::string::npos) bytes.erase(at + 8, bytes.find("\r\n", at + 2) - (at + 8));
    return bytes;
  };
  const Case cases[] = {
      {"json", with(200, {{"Content-Type", "application/json"}}, "{\"a\":1}\n")},
      {"empty 200", with(200, {}, "")},
      {"204", with(204, {}, "")},
      {"304 with a body", with(304, {{"ETag", "\"x\""}}, "ignored")},
      {"own length and connection",
       with(404, {{"content-length", "99"}, {"Connection", "keep-alive"}, {"X-A", "1"}}, "gone")},
      {"own date, two values", with(201, {{"Date", "Mon"}, {"Vary", "a"}, {"vary", "b"}}, "x")},
      {"length only from the handler", with(200, {{"Content-Length", "1234"}}, "")},
      {"unknown status", with(599, {}, "odd")},
  };
  for (const Case& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool head : {false, true}) {
        for (bool keep_alive : {false, true}) {
          SCOPED_TRACE(std::string(c.what) + " HTTP/" + (version == 11 ? "1.1" : "1.0") +
                       (head ? " HEAD" : " GET") + (keep_alive ? " keep-alive" : " close"));
          std::ostringstream beast_bytes;
          beast_bytes << buildReply(c.res, version, head, keep_alive);
          Response res = c.res;
          std::string out = "stale bytes";
          writeReplyHead(res, version, head, keep_alive, &out);
          EXPECT_EQ(undated(out + res.body), undated(beast_bytes.str()));
        }
      }
    }
  }
  std::ostringstream plain;
  plain << buildPlainReply(431, "431 Request Header Fields Too Large");
  EXPECT_EQ(undated(plainReplyText(431, "431 Request Header Fields Too Large")),
            undated(plain.str()));
}

// A reply far larger than the socket buffers is sent in part at once and the
// rest as the client reads, with other connections served meanwhile.
TEST(HttpServer, LargeReplyReachesASlowReaderWhole) {
  const std::string big(8 << 20, 'b');
  ServerOptions o;
  o.io_threads = 1;
  TestServer s(
      [&](Request& r) {
        Response res;
        res.body = r.path == "/big" ? big : "small";
        return res;
      },
      o);
  HttpConnection slow(s.port());
  slow.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // Its first bytes have come: the server is stuck on a full socket now.
  ASSERT_FALSE(slow.quiet(5s));
  HttpConnection other(s.port());
  other.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  auto small = other.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
  auto r = slow.read(false, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(r->body == big);
  slow.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
  auto again = slow.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "small");
}

TEST(HttpServer, ListenErrors) {
  HttpServer first(echo);
  ASSERT_EQ(first.listen("127.0.0.1:0"), "");
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  HttpServer second(echo);
  EXPECT_EQ(second.listen(addr), "listen tcp " + addr + ": bind: address already in use");
  HttpServer third(echo);
  EXPECT_EQ(third.listen("127.0.0.1"), "listen tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(third.listen("::1:80"), "listen tcp: address ::1:80: too many colons in address");
  EXPECT_EQ(third.listen("127.0.0.1:70000"), "listen tcp: address 70000: invalid port");
}

}  // namespace
}  // namespace vorn::http
