#include "support/redis_server.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/net.h"
#include "support/socket_stats.h"

namespace vorn::test {

using namespace std::chrono_literals;

RedisServer::RedisServer(const Options& options) {
  const char* program = std::getenv("VORN_REDIS_SERVER");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = options.port != 0 ? options.port : FreePort();
    ChildProcess::Options o;
    o.argv = {program && *program ? program : "redis-server",
              "--port",
              std::to_string(port_),
              "--bind",
              "127.0.0.1",
              "--save",
              "",
              "--appendonly",
              "no",
              "--logfile",
              "",
              "--daemonize",
              "no"};
    if (!options.password.empty()) {
      o.argv.push_back("--requirepass");
      o.argv.push_back(options.password);
    }
    if (options.log.empty()) {
      o.out = ChildProcess::Output::kDevNull;
    } else {
      o.out = o.err = ChildProcess::Output::kFile;
      o.out_file = o.err_file = options.log;
    }
    if (!process_.start(o)) continue;
    // Ready once it listens (itself: a server beside it may have taken the
    // port since it was picked, and this one then exits).
    for (int i = 0; i < 200 && process_.running(); ++i) {
      if (ListensOn(process_.pid(), port_)) return;
      std::this_thread::sleep_for(10ms);
    }
    process_.kill();
  }
}

RedisServer::~RedisServer() {
  stop();
}

void RedisServer::stop() {
  process_.stop(SIGTERM, 5s);
}

}  // namespace vorn::test
