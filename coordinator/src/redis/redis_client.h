// A minimal Redis client for publishing task announcements.
#ifndef VORN_COORDINATOR_REDIS_REDIS_CLIENT_H_
#define VORN_COORDINATOR_REDIS_REDIS_CLIENT_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

typedef struct redisContext redisContext;

namespace vorn::redis {

// Outcome of a command: ok, or an error text.
class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) {
    Status s;
    s.error_ = true;
    s.message_ = std::move(message);
    return s;
  }
  bool ok() const { return !error_; }
  const std::string& message() const { return message_; }

 private:
  bool error_ = false;
  std::string message_;
};

// One connection to a Redis server at "host:port" (IPv6 hosts in brackets),
// opened on first use, authenticated with `password` when it is not empty,
// and reopened on the next use after any failure. Database 0.
//
// Thread-safe: commands from many threads are serialised on the one
// connection. Every connect, read and write is bounded by the time-outs, so a
// dead server costs a caller at most a few seconds.
class Client {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds io_timeout{3000};
  };

  // Connects to nothing yet; a malformed address is reported by publish().
  Client(std::string addr, std::string password, Options options);
  Client(std::string addr, std::string password)
      : Client(std::move(addr), std::move(password), Options()) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PUBLISH channel message, waiting for the reply. Ok when the server
  // answered with an integer (the receiver count, which is ignored);
  // otherwise the error text (connect failure, time-out, AUTH refused,
  // server error reply). A broken connection is dropped and, when it had
  // been used before, the command is tried once more on a fresh one.
  Status publish(std::string_view channel, std::string_view message);

  const std::string& addr() const { return addr_; }

 private:
  Status connect_locked();
  void drop_locked();

  const std::string addr_;
  const std::string password_;
  const Options options_;
  std::mutex mu_;
  redisContext* ctx_ = nullptr;
};

// Splits "host:port" (or "[v6]:port"). Returns false on a missing host part
// separator or a port outside 1..65535. An empty host means localhost.
bool SplitHostPort(std::string_view addr, std::string* host, int* port);

}  // namespace vorn::redis

#endif  // VORN_COORDINATOR_REDIS_REDIS_CLIENT_H_
