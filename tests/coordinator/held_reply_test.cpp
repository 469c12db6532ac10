// Held replies (http/held_reply.h) on a real socket: a request answered
// later, without a handler thread and past the request's read limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/held_reply.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/sync.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpResponse;
using test::PollUntil;
using Clock = std::chrono::steady_clock;

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

// Every request is held for `hold`, then answered 204; the last held reply
// is kept for the test to wake.
class HoldingServer {
 public:
  explicit HoldingServer(Clock::duration hold, ServerOptions o = {})
      : server_([this, hold](Request&) { return holdOne(hold); }, o) {
    err_ = server_.listen("127.0.0.1:0");
    if (err_.empty()) thread_ = std::thread([this] { server_.run(); });
  }
  ~HoldingServer() {
    if (thread_.joinable()) {
      server_.shutdown(2s);
      thread_.join();
    }
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  std::shared_ptr<HeldReply> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  int gaveUp() const { return gave_up_.load(); }
  std::string shutdown(std::chrono::milliseconds d) {
    std::string r = server_.shutdown(d);
    thread_.join();
    return r;
  }

 private:
  Response holdOne(Clock::duration hold) {
    Response deadline;
    deadline.status = 204;
    auto h = std::make_shared<HeldReply>(Clock::now() + hold, deadline);
    h->onGiveUp([this] { gave_up_.fetch_add(1); });
    std::lock_guard<std::mutex> lock(mu_);
    last_ = h;
    return Response::later(h);
  }

  HttpServer server_;
  std::string err_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<HeldReply> last_;
  std::atomic<int> gave_up_{0};
};

constexpr const char* kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

std::shared_ptr<HeldReply> waitForHeld(HoldingServer& s,
                                       const std::shared_ptr<HeldReply>& not_this) {
  std::shared_ptr<HeldReply> h;
  PollUntil(
      [&] {
        h = s.last();
        return h && h != not_this;
      },
      5s);
  return h && h != not_this ? h : nullptr;
}

// The hold outlasts the header and request limits and occupies no handler
// thread; the deadline's reply keeps the connection alive.
TEST(HeldReply, DeadlineReplyAfterTheRequestLimits) {
  ServerOptions o;
  o.header_timeout = 100ms;
  o.request_timeout = 200ms;
  HoldingServer s(700ms, o);
  HttpConnection c(s.port());
  ASSERT_TRUE(c.connected());
  const auto start = Clock::now();
  c.send(kGet);
  ASSERT_NE(waitForHeld(s, nullptr), nullptr);
  EXPECT_TRUE(s.server().handlersIdle());
  std::optional<HttpResponse> r = c.read(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_EQ(s.gaveUp(), 1);
  // Still open for the next request.
  std::shared_ptr<HeldReply> first = s.last();
  c.send(kGet);
  std::shared_ptr<HeldReply> second = waitForHeld(s, first);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->wake([] { return text(200, "again"); }));
  r = c.read(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "again");
}

// A wake runs its continuation, which may hold again; the observers see only
// the final reply, once.
TEST(HeldReply, WakeRunsTheContinuationWhichMayHoldAgain) {
  HoldingServer s(20s);
  HttpConnection c(s.port());
  c.send(kGet);
  std::shared_ptr<HeldReply> first = waitForHeld(s, nullptr);
  ASSERT_NE(first, nullptr);
  std::atomic<int> observed{0};
  std::string seen;
  first->onAnswer([&](const Response& r) {
    seen = r.body;
    observed.fetch_add(1);
  });
  auto second = std::make_shared<HeldReply>(Clock::now() + 20s, Response{});
  std::promise<std::thread::id> ran_on;
  EXPECT_TRUE(first->wake([&] {
    ran_on.set_value(std::this_thread::get_id());
    return Response::later(second);
  }));
  EXPECT_FALSE(first->wake([] { return text(500, "late"); }));
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(c.quiet(200ms));
  EXPECT_TRUE(second->wake([] { return text(200, "done"); }));
  std::optional<HttpResponse> r = c.read(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(observed.load(), 1);
  EXPECT_EQ(seen, "done");
  EXPECT_EQ(s.gaveUp(), 0);
}

TEST(HeldReply, ClientLeavingGivesUpAndAWakeFindsNothing) {
  HoldingServer s(20s);
  auto c = std::make_unique<HttpConnection>(s.port());
  c->send(kGet);
  std::shared_ptr<HeldReply> h = waitForHeld(s, nullptr);
  ASSERT_NE(h, nullptr);
  c.reset();
  PollUntil([&] { return s.gaveUp() != 0; }, 3s);
  EXPECT_EQ(s.gaveUp(), 1);
  EXPECT_FALSE(h->wake([] { return text(200, "nobody"); }));
}

// A reply that hands something over (a claimed task) to a client that left
// while its continuation ran cannot be delivered: its undelivered callback
// runs, so that the handler can take it back. A delivered reply never calls
// it.
TEST(HeldReply, ReplyToAClientThatLeftIsReportedUndelivered) {
  for (bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "client leaves" : "client stays");
    HoldingServer s(20s);
    auto c = std::make_unique<HttpConnection>(s.port());
    c->send(kGet);
    std::shared_ptr<HeldReply> h = waitForHeld(s, nullptr);
    ASSERT_NE(h, nullptr);
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::promise<void> undelivered;
    std::future<void> reported = undelivered.get_future();
    ASSERT_TRUE(h->wake([going, &undelivered] {
      going.wait();
      Response r = text(200, "task");
      r.undelivered = [&undelivered] { undelivered.set_value(); };
      return r;
    }));
    if (leaves) c.reset();
    go.set_value();
    if (leaves) {
      EXPECT_EQ(reported.wait_for(5s), std::future_status::ready);
    } else {
      std::optional<HttpResponse> r = c->read(false, 3s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "task");
      EXPECT_EQ(reported.wait_for(200ms), std::future_status::timeout);
    }
    EXPECT_EQ(s.shutdown(2s), "");
  }
}

TEST(HeldReply, ShutdownAnswersHeldRequestsAtOnce) {
  HoldingServer s(30s);
  HttpConnection c(s.port());
  c.send(kGet);
  ASSERT_NE(waitForHeld(s, nullptr), nullptr);
  const auto start = Clock::now();
  std::string err;
  std::thread stopper([&] { err = s.shutdown(5s); });
  std::optional<HttpResponse> r = c.read(false, 5s);
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(err, "");
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace vorn::http
