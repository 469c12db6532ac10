// A Redis channel subscriber for tests.
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cstring>

#include "harness/test_support.h"
#include "redis/redis_client.h"

namespace vorn::test {

// Each early return leaves ok_ false, ctx_ null and no thread running, a state the destructor
// handles. A failed connect can still hand back a context, which has to be freed here.
RedisSubscriber::RedisSubscriber(const std::string& addr, const std::string& channel) {
  std::string host;
  int port = 0;
  if (!redis::SplitHostPort(addr, &host, &port)) return;
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr || c->err) {
    if (c) redisFree(c);
    return;
  }
  // %b takes a pointer and a length, so a channel name with spaces or zero bytes stays one
  // argument.
  auto* reply =
      static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
  // The confirmation arrives before any message of the channel.
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return;
  }
  freeReplyObject(reply);
  // ctx_ must be set before the thread starts, because reader_loop() reads it without a lock.
  ctx_ = c;
  ok_ = true;
  reader_ = std::thread([this] { reader_loop(); });
}

// The order matters: shutdown makes the pending read fail, join waits for the loop to leave, and
// only then can the context that loop uses be freed.
RedisSubscriber::~RedisSubscriber() {
  auto* c = static_cast<redisContext*>(ctx_);
  if (c) shutdown(c->fd, SHUT_RDWR);  // ends the blocking read
  if (reader_.joinable()) reader_.join();
  if (c) redisFree(c);
}

void RedisSubscriber::reader_loop() {
  auto* c = static_cast<redisContext*>(ctx_);
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) break;
    auto* reply = static_cast<redisReply*>(raw);
    // A pushed message has three elements: the kind, the channel and the payload. Replies of
    // another shape are dropped.
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
        reply->element[0]->type == REDIS_REPLY_STRING &&
        std::strcmp(reply->element[0]->str, "message") == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.emplace_back(reply->element[2]->str, reply->element[2]->len);
      cv_.notify_all();
    }
    freeReplyObject(reply);
  }
}

// Messages already queued are returned without waiting, even after the reader has ended.
std::optional<std::string> RedisSubscriber::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

// The quiet period restarts with each message: with 300 ms and messages at 100 and 350 ms, it
// returns at about 650 ms.
std::vector<std::string> RedisSubscriber::drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto m = next(quiet)) out.push_back(std::move(*m));
  return out;
}

}  // namespace vorn::test
