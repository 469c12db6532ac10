/*
 * Publishes messages to a Redis channel under one deadline per call, over a small stock of
 * connections kept open between calls. Single and batch calls both end in publishViews, which
 * checks the back-off state and takes an idle connection under the mutex, then lets go of it for
 * the network work. publishOn connects if it has to and runs pipelined, a second time on a fresh
 * connection if a reused one was dropped. The mutex is then taken again to record the outcome and
 * keep the connection after a success. Connecting, AUTH and publishing each derive their socket
 * time-out from what is left of the deadline.
 */
#include "redis/redis_client.h"

#include <hiredis/hiredis.h>

#include <sys/time.h>
#include <cerrno>
#include <charconv>
#include <vector>

#include "vorn/host_port.h"

namespace vorn::redis {

namespace {

using Clock = std::chrono::steady_clock;

// Splits into whole seconds and the rest in microseconds, as tv_usec must stay below 1000000: 1250
// ms becomes 1 s and 250000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Whole milliseconds left until `deadline`, rounded up; zero when it has
// passed. hiredis reads a zero time-out as "wait for ever", so callers stop
// on zero instead of handing it on.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  // Rounding down would turn the last 0.3 ms into zero, which means expired; rounding up gives 1
  // ms.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// *host and *port are written only on success, so a caller's values survive a false return.
bool SplitHostPort(std::string_view addr, std::string* host, int* port) {
  std::string_view h, p;
  if (split_host_port(addr, &h, &p) != HostPortError::kNone) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end check refuses trailing characters: "6379x" parses as 6379 but stops before the x. A
  // number too large for int sets ec, and 70000 parses but fails the range check.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) {
    return false;
  }
  *host = h.empty() ? "localhost" : std::string(h);
  *port = v;
  return true;
}

Client::Client(std::string addr, std::string password, Options options)
    : addr_(std::move(addr)), password_(std::move(password)), options_(options) {}

void Client::FreeContext::operator()(redisContext* c) const {
  redisFree(c);
}

void Client::FreeReply::operator()(redisReply* r) const {
  freeReplyObject(r);
}

Status Client::timedOut(const std::string& detail) const {
  std::string msg = "redis: no answer within " + std::to_string(options_.timeout.count()) + " ms";
  if (!detail.empty()) msg += " (" + detail + ")";
  return Status::TimedOut(std::move(msg));
}

// Must run while `c` is still open, since the text comes from its errstr. An I/O error counts as a
// time-out only once the deadline has passed; before that it is reported as unavailable.
Status Client::failure(const redisContext* c, Clock::time_point deadline) const {
  if (c == nullptr) return Status::Error("redis: out of memory");
  std::string detail = c->errstr;
  // A socket time-out shows as EAGAIN or ETIMEDOUT; say what it means.
  if (c->err == REDIS_ERR_IO && Clock::now() >= deadline) return timedOut(detail);
  return Status::Unavailable(detail.empty() ? "redis: connection error" : detail);
}

// *out is set only after AUTH, if needed, has succeeded. On an earlier return the local owner
// closes the half-prepared connection, so a caller never gets an unauthenticated one.
Status Client::connect(Clock::time_point deadline, ContextPtr* out) const {
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr_, &host, &port)) return Status::Error("redis: invalid address " + addr_);
  std::chrono::milliseconds left = time_left(deadline);
  if (left.count() == 0) return timedOut({});
  ContextPtr c(redisConnectWithTimeout(host.c_str(), port, to_timeval(left)));
  if (c == nullptr || c->err) return failure(c.get(), deadline);
  if (!password_.empty()) {
    ReplyPtr reply;
    // No `broken` flag is asked for: this connection is new, and only reused ones are retried.
    Status st = roundTrip(c.get(), deadline, {"AUTH", password_}, &reply, nullptr);
    if (!st.ok()) return st;
  }
  *out = std::move(c);
  return Status::Ok();
}

Status Client::roundTrip(redisContext* c, Clock::time_point deadline,
                         std::initializer_list<std::string_view> args, ReplyPtr* reply,
                         bool* broken) const {
  reply->reset();
  if (broken) *broken = false;
  std::chrono::milliseconds left = time_left(deadline);
  if (left.count() == 0) return timedOut({});
  // Set anew for each command, because a reused connection still carries the time-out of its
  // previous call.
  if (redisSetTimeout(c, to_timeval(left)) != REDIS_OK) return failure(c, deadline);
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  // string_views need not end in a NUL, so the lengths travel beside the pointers. The arguments'
  // storage has to outlive the command call below.
  for (std::string_view a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  ReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), argvlen.data())));
  const int err = errno;  // before anything else can change it
  if (r == nullptr) {
    // Only a close or reset by the peer counts as broken. A time-out does not, so it never leads
    // to a retry.
    if (broken) {
      *broken = c->err == REDIS_ERR_EOF ||
                (c->err == REDIS_ERR_IO && (err == ECONNRESET || err == EPIPE));
    }
    return failure(c, deadline);
  }
  *reply = std::move(r);
  // An error reply leaves the connection itself usable and c->err at zero; *reply still holds the
  // reply.
  if ((*reply)->type == REDIS_REPLY_ERROR) {
    return Status::Error(std::string((*reply)->str, (*reply)->len));
  }
  return Status::Ok();
}

Status Client::pipelined(redisContext* c, Clock::time_point deadline, std::string_view channel,
                         std::span<const std::string_view> messages, bool* broken) const {
  *broken = false;
  std::chrono::milliseconds left = time_left(deadline);
  if (left.count() == 0) return timedOut({});
  if (redisSetTimeout(c, to_timeval(left)) != REDIS_OK) return failure(c, deadline);
  // Appending only fills hiredis's output buffer. The first redisGetReply below writes it out and
  // then reads, which makes the batch one round trip.
  for (std::string_view m : messages) {
    const char* argv[3] = {"PUBLISH", channel.data(), m.data()};
    size_t argvlen[3] = {7, channel.size(), m.size()};
    if (redisAppendCommandArgv(c, 3, argv, argvlen) != REDIS_OK) return failure(c, deadline);
  }
  Status first = Status::Ok();
  // Replies come in command order, one for each message. After an error reply the loop reads on
  // but keeps the first error: for integer, error, integer the result is the second reply's text.
  // A later I/O failure replaces it, as that returns at once.
  for (size_t i = 0; i < messages.size(); ++i) {
    void* raw = nullptr;
    const int rc = redisGetReply(c, &raw);
    const int err = errno;  // before anything else can change it
    if (rc != REDIS_OK || raw == nullptr) {
      *broken = c->err == REDIS_ERR_EOF ||
                (c->err == REDIS_ERR_IO && (err == ECONNRESET || err == EPIPE));
      return failure(c, deadline);
    }
    ReplyPtr r(static_cast<redisReply*>(raw));
    if (!first.ok()) continue;
    if (r->type == REDIS_REPLY_ERROR) {
      first = Status::Error(std::string(r->str, r->len));
    } else if (r->type != REDIS_REPLY_INTEGER) {
      first = Status::Error("redis: unexpected reply to PUBLISH");
    }
  }
  return first;
}

Status Client::publishOn(ContextPtr* ctx, Clock::time_point deadline, std::string_view channel,
                         std::span<const std::string_view> messages) const {
  // One retry, only when a reused connection turns out to be broken (the
  // server restarted or dropped an idle client).
  for (int round = 0; round < 2; ++round) {
    // Noted before connect fills *ctx, after which a new connection would look the same as a
    // reused one.
    bool reused = *ctx != nullptr;
    if (!reused) {
      Status st = connect(deadline, ctx);
      if (!st.ok()) return st;
    }
    bool broken = false;
    Status st = pipelined(ctx->get(), deadline, channel, messages, &broken);
    // err stays zero for a server's error reply, so that is returned without a retry. Once err is
    // set, hiredis cannot use the context again and it is closed here.
    if (!st.ok() && (*ctx)->err != 0) {
      ctx->reset();
      // *ctx is now null, so the second round connects afresh with `reused` false and cannot retry
      // again.
      if (reused && broken) continue;
    }
    return st;
  }
  return Status::Unavailable("redis: connection lost");
}

Status Client::publish(std::string_view channel, std::string_view message) {
  return publishViews(channel, std::span<const std::string_view>(&message, 1));
}

Status Client::publishAll(std::string_view channel, std::span<const std::string> messages) {
  // The views point into the caller's strings, which must stay unchanged until the call returns.
  std::vector<std::string_view> views(messages.begin(), messages.end());
  return publishViews(channel, views);
}

Status Client::publishViews(std::string_view channel, std::span<const std::string_view> messages) {
  // Taken before the lock, so time spent waiting for the mutex counts against the limit too.
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  ContextPtr ctx;
  bool retrying = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failing_) {
      if (Clock::now() < retry_at_ || retrying_) {
        return Status::Unavailable("redis: skipped after a recent failure (" + last_error_ + ")");
      }
      // The member turns other calls away; the local records that this call set it and must clear
      // it.
      retrying_ = retrying = true;
    }
    if (!idle_.empty()) {
      ctx = std::move(idle_.back());
      idle_.pop_back();
    }
  }

  Status st = publishOn(&ctx, deadline, channel, messages);

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (retrying) retrying_ = false;
    // Only a failure that used up the whole time starts the back-off. With the defaults, a call
    // begun at 0 ms that fails at 250 ms blocks further tries until about 1250 ms.
    if (!st.ok() && Clock::now() >= deadline) {
      failing_ = true;
      retry_at_ = Clock::now() + options_.backoff;
      last_error_ = st.message();
    } else if (st.ok() || retrying) {
      // A trial call that fails quickly also ends the back-off, since such failures cost callers
      // no waiting. A quick failure of a call that is not the trial leaves the state as it was.
      failing_ = false;
    }
    // With the list full, `ctx` keeps the connection and closes it on return, after the mutex is
    // released.
    if (st.ok() && idle_.size() < options_.idle_connections) {
      idle_.push_back(std::move(ctx));
    }
  }
  // A failed call's connection is in an unknown state (a late reply may
  // still arrive on it), so it is never reused: `ctx` closes it here.
  return st;
}

}  // namespace vorn::redis
