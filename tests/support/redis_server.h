// A private redis-server without persistence on a loopback port, for one
// test or one benchmark run (isolated channel traffic; can be stopped to
// simulate an outage).
#ifndef VORN_TESTS_SUPPORT_REDIS_SERVER_H_
#define VORN_TESTS_SUPPORT_REDIS_SERVER_H_

#include <string>

#include "support/process.h"

namespace vorn::test {

class RedisServer {
 public:
  struct Options {
    int port = 0;          // 0: a free one
    std::string password;  // required from clients when not empty
    std::string log;       // its output is appended here; empty: discarded
  };

  // Starts it (the program in VORN_REDIS_SERVER, else redis-server from
  // PATH) and waits until it accepts connections, retrying on another free
  // port when the chosen one was taken; ok() tells whether it does.
  explicit RedisServer(const Options& options);
  explicit RedisServer(int port = 0, const std::string& password = {})
      : RedisServer(Options{port, password, {}}) {}
  ~RedisServer();  // stops it
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void stop();

  bool ok() const { return process_.pid() > 0; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_REDIS_SERVER_H_
