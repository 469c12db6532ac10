// A minimal Redis client for publishing task announcements.
#ifndef VORN_COORDINATOR_REDIS_REDIS_CLIENT_H_
#define VORN_COORDINATOR_REDIS_REDIS_CLIENT_H_

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

typedef struct redisContext redisContext;
typedef struct redisReply redisReply;

namespace vorn::redis {

// Outcome of a command (status.h): ok, IsTimedOut() when no answer came in
// time, IsUnavailable() when no connection could be had (also during the
// back-off), any other error otherwise. Never carries a SQLSTATE.
using Status = vorn::Status;

// Publishes to a Redis server at "host:port" (IPv6 hosts in brackets),
// authenticated with `password` when it is not empty. Database 0.
//
// Thread-safe, and no call ever waits for another call's network I/O: each
// publish() works on a connection of its own (one left idle by an earlier
// call, or a new one), and the lock guards only the idle list and the failure
// state below, never a connect, read or write.
class Client {
 public:
  struct Options {
    // Bound on one whole publish() call: connect, AUTH, PUBLISH and the one
    // retry together (name resolution aside). Announcements are made while a
    // request waits for its reply.
    std::chrono::milliseconds timeout{250};
    // After a call that ran out of time, calls fail at once without touching
    // the network for this long; then a single call tries again while the
    // others keep failing at once. Failures that come at once (a refused
    // connection, an error reply) cost no one time and start no back-off.
    std::chrono::milliseconds backoff{1000};
    // Connections kept open between calls; more are opened when calls
    // overlap, and closed afterwards.
    size_t idle_connections = 4;
  };

  // Connects to nothing yet; a malformed address is reported by publish().
  Client(std::string addr, std::string password, Options options);
  Client(std::string addr, std::string password)
      : Client(std::move(addr), std::move(password), Options()) {}
  // Closes the idle connections; no call may still be running.
  ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PUBLISH channel message, waiting for the reply at most `timeout`. Ok when
  // the server answered with an integer (the receiver count, which is
  // ignored); otherwise the error text (connect failure, time-out, AUTH
  // refused, server error reply, or "redis: skipped after a recent failure
  // (...)" during the back-off). A reused connection that turns out to be
  // broken is dropped and the command is tried once more on a fresh one.
  Status publish(std::string_view channel, std::string_view message);
  // PUBLISH channel m for each of `messages` in order, all sent at once and
  // their replies read together: one round trip, under the same time limit,
  // back-off and retry as publish(). Ok when every reply was an integer;
  // otherwise the first failure (messages before it may have gone out).
  Status publishAll(std::string_view channel, std::span<const std::string> messages);

  const std::string& addr() const { return addr_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Owners of hiredis objects (redisFree, freeReplyObject).
  struct FreeContext {
    void operator()(redisContext* c) const;
  };
  struct FreeReply {
    void operator()(redisReply* r) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, FreeContext>;
  using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

  // The steps of one publish() or publishAll(), all within `deadline`; none
  // takes mu_.
  Status publishOn(ContextPtr* ctx, Clock::time_point deadline, std::string_view channel,
                   std::span<const std::string_view> messages) const;
  // Sends the PUBLISH commands together and reads their replies (see
  // roundTrip for `broken`).
  Status pipelined(redisContext* c, Clock::time_point deadline, std::string_view channel,
                   std::span<const std::string_view> messages, bool* broken) const;
  Status publishViews(std::string_view channel, std::span<const std::string_view> messages);
  Status connect(Clock::time_point deadline, ContextPtr* out) const;
  // Sends one command and reads its reply into *reply (null on an I/O
  // failure, which *broken, when given, says was a dropped connection).
  Status roundTrip(redisContext* c, Clock::time_point deadline,
                   std::initializer_list<std::string_view> args, ReplyPtr* reply,
                   bool* broken) const;
  Status failure(const redisContext* c, Clock::time_point deadline) const;
  Status timedOut(const std::string& detail) const;

  // Constant after construction.
  const std::string addr_;
  const std::string password_;
  const Options options_;

  // State below is protected by mu_.
  std::mutex mu_;
  std::vector<ContextPtr> idle_;
  bool failing_ = false;   // a call ran out of time and none has succeeded since
  bool retrying_ = false;  // one call is trying again after the back-off
  Clock::time_point retry_at_;
  std::string last_error_;
};

// Splits "host:port" (or "[v6]:port"). Returns false on a missing host part
// separator or a port outside 1..65535. An empty host means localhost.
bool SplitHostPort(std::string_view addr, std::string* host, int* port);

}  // namespace vorn::redis

#endif  // VORN_COORDINATOR_REDIS_REDIS_CLIENT_H_
