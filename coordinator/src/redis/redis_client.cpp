#include "redis/redis_client.h"

#include <hiredis/hiredis.h>

#include <sys/time.h>
#include <cerrno>
#include <charconv>

namespace vorn::redis {

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string context_error(const redisContext* c) {
  if (c == nullptr) return "redis: out of memory";
  std::string msg = c->errstr;
  if (msg.empty()) msg = "redis: connection error";
  return msg;
}

}  // namespace

bool SplitHostPort(std::string_view addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // unbracketed IPv6
  }
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) {
    return false;
  }
  *host = h.empty() ? "localhost" : std::string(h);
  *port = v;
  return true;
}

Client::Client(std::string addr, std::string password, Options options)
    : addr_(std::move(addr)), password_(std::move(password)), options_(options) {}

Client::~Client() {
  std::lock_guard<std::mutex> lock(mu_);
  drop_locked();
}

void Client::drop_locked() {
  if (ctx_ != nullptr) redisFree(ctx_);
  ctx_ = nullptr;
}

Status Client::connect_locked() {
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr_, &host, &port)) return Status::Error("redis: invalid address " + addr_);
  redisContext* c =
      redisConnectWithTimeout(host.c_str(), port, to_timeval(options_.connect_timeout));
  if (c == nullptr || c->err) {
    Status st = Status::Error(context_error(c));
    if (c) redisFree(c);
    return st;
  }
  if (redisSetTimeout(c, to_timeval(options_.io_timeout)) != REDIS_OK) {
    Status st = Status::Error(context_error(c));
    redisFree(c);
    return st;
  }
  if (!password_.empty()) {
    auto* reply =
        static_cast<redisReply*>(redisCommand(c, "AUTH %b", password_.data(), password_.size()));
    if (reply == nullptr) {
      Status st = Status::Error(context_error(c));
      redisFree(c);
      return st;
    }
    Status st;
    if (reply->type == REDIS_REPLY_ERROR) {
      st = Status::Error(std::string(reply->str, reply->len));
    }
    freeReplyObject(reply);
    if (!st.ok()) {
      redisFree(c);
      return st;
    }
  }
  ctx_ = c;
  return Status::Ok();
}

Status Client::publish(std::string_view channel, std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  // One retry, only when a reused connection turns out to be broken (the
  // server restarted or dropped an idle client).
  for (int round = 0; round < 2; ++round) {
    bool reused = ctx_ != nullptr;
    if (!reused) {
      Status st = connect_locked();
      if (!st.ok()) return st;
    }
    auto* reply = static_cast<redisReply*>(redisCommand(
        ctx_, "PUBLISH %b %b", channel.data(), channel.size(), message.data(), message.size()));
    if (reply == nullptr) {
      Status st = Status::Error(context_error(ctx_));
      int err = errno;
      bool broken = ctx_->err == REDIS_ERR_EOF ||
                    (ctx_->err == REDIS_ERR_IO && (err == ECONNRESET || err == EPIPE));
      drop_locked();
      if (reused && broken) continue;
      return st;
    }
    Status st;
    if (reply->type == REDIS_REPLY_ERROR) {
      st = Status::Error(std::string(reply->str, reply->len));
    } else if (reply->type != REDIS_REPLY_INTEGER) {
      st = Status::Error("redis: unexpected reply to PUBLISH");
    }
    freeReplyObject(reply);
    return st;
  }
  return Status::Error("redis: connection lost");
}

}  // namespace vorn::redis
