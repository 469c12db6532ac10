// vorn-coordinator: reads its settings from the environment, prepares the
// database, serves the HTTP API and runs the lease reaper (and, with a
// retention set, the pruner) until the first SIGINT or SIGTERM, then shuts
// down gracefully within 10 seconds.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/metrics.h"
#include "api/server.h"
#include "app/command_line.h"
#include "app/config.h"
#include "app/log.h"
#include "app/migration.h"
#include "app/run_context.h"
#include "db/pool.h"
#include "http/server.h"
#include "redis/redis_client.h"

namespace vorn::coordinator {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// What the main flow waits for: the first signal or the server's end.
// Static, because the signal thread is never joined.
struct MainEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  std::optional<std::string> server_result;  // the one-slot queue
};

MainEvents& events() {
  static MainEvents* e = new MainEvents;
  return *e;
}

RunContext& runContext() {
  static RunContext* ctx = new RunContext;
  return *ctx;
}

// Signals are blocked in every thread and taken here synchronously. The
// first one cancels the run context; the rest are swallowed so that a second
// Ctrl-C cannot cut the graceful shutdown short.
void installSignalHandling() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      runContext().cancel();
      MainEvents& e = events();
      std::lock_guard<std::mutex> lock(e.mu);
      e.signalled = true;
      e.cv.notify_all();
    }
  }).detach();
}

// Request and result bodies of up to 1 MiB pass through every handler thread,
// and glibc gives each thread an arena of its own. By default the allocator
// raises its mmap threshold after the first such block is freed, so later
// ones are carved from those arenas and stay there: with many threads the
// process grew by hundreds of megabytes over a few dozen large tasks. A fixed
// threshold keeps every block of 128 KiB and more in its own mapping, handed
// back to the system when it is freed.
void boundAllocatorGrowth() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// Every connection, and every newcomer waiting at the connection cap, is a
// descriptor; so are the database and Redis connections and the log. Where
// the soft limit is the common 1,024, the cap alone would pass it, and
// accept() would fail before the server could make room. The hard limit is
// left as it is.
void raiseDescriptorLimit(const http::ServerOptions& options) {
  constexpr rlim_t kBesideConnections = 512;
  const rlim_t wanted = static_cast<rlim_t>(http::socketsAtLimits(options)) + kBesideConnections;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

int run() {
  boundAllocatorGrowth();
  // First, so that every thread started later inherits the blocked signals.
  installSignalHandling();

  const std::string database_url = getenvOrEmpty("DATABASE_URL");
  if (database_url.empty()) logFatal("DATABASE_URL is required");
  const std::string api_token = getenvOrEmpty("VORN_API_TOKEN");
  const std::string enrollment_token = getenvOrEmpty("VORN_ENROLLMENT_TOKEN");
  if (api_token.empty() || enrollment_token.empty()) {
    logFatal("API and enrollment tokens are required");
  }

  std::string error;
  std::unique_ptr<db::Pool> pool = db::Pool::Create(database_url, &error);
  if (!pool) logFatal(error);
  if (db::Status s = pool->ping(); !s.ok()) logFatal(s.message());
  // One simple-query request: the server runs its statements as one
  // implicit transaction, so they take effect together or not at all.
  if (db::Status s = pool->exec_script(kMigration); !s.ok()) {
    logFatal("task routing migration: " + s.message());
  }

  std::unique_ptr<redis::Client> redis_client;
  if (std::string addr = getenvOrEmpty("REDIS_ADDR"); !addr.empty()) {
    redis_client = std::make_unique<redis::Client>(addr, getenvOrEmpty("REDIS_PASSWORD"));
  }

  // Checked only now, once the database is known to be usable.
  std::optional<int> lease_seconds = parseLeaseSeconds(getenvOrEmpty("VORN_LEASE_SECONDS"));
  if (!lease_seconds) logFatal("VORN_LEASE_SECONDS must be between 10 and 3600");
  std::optional<bool> access_log = parseAccessLog(getenvOrEmpty("VORN_ACCESS_LOG"));
  if (!access_log) logFatal("VORN_ACCESS_LOG must be 0 or 1");
  Retention retention;
  for (auto [name, keep] : {std::pair{"VORN_RETAIN_SUCCEEDED", &retention.Succeeded},
                            std::pair{"VORN_RETAIN_FAILED", &retention.Failed},
                            std::pair{"VORN_RETAIN_CANCELLED", &retention.Cancelled}}) {
    if (!parseRetention(getenvOrEmpty(name), keep)) {
      logFatal(std::string(name) + " must be a whole number followed by s, m, h or d, " +
               "from 1s to 36500d");
    }
  }

  Config cfg{api_token, enrollment_token, *lease_seconds};
  auto server = std::make_unique<Server>(std::move(pool), std::move(redis_client), std::move(cfg));

  std::string listen_addr = getenvOrEmpty("LISTEN_ADDR");
  if (listen_addr.empty()) listen_addr = std::string(kDefaultListenAddr);
  http::Router router = server->Routes();
  http::ServerOptions server_options;
  server_options.log = [](std::string_view message) { logLine(message); };
  // Every pooled route works on the database. With one handler thread per
  // connection, requests wait in the server's queue, which costs nothing,
  // instead of in the pool, where every wait is a sleep and a wake-up. The
  // time in the queue counts as waiting for a connection (Request::queuedAt).
  server_options.handler_threads = server->poolSize();
  raiseDescriptorLimit(server_options);
  // The batch route reads a larger body than the others.
  server_options.body_limit = [&router](const http::Request& r) { return router.bodyLimit(r); };
  http::Handler handler = [&router](http::Request& r) { return router.dispatch(r); };
  http::InlineHandler inline_handler = [&router](http::Request& r) {
    return router.dispatchInline(r);
  };
  if (*access_log) {
    handler = accessLog(std::move(handler));
    inline_handler = accessLog(std::move(inline_handler));
  }
  handler = observeRequests(server->metrics(), std::move(handler));
  inline_handler = observeRequests(server->metrics(), std::move(inline_handler));
  auto http_server = std::make_unique<http::HttpServer>(
      std::move(handler), std::move(server_options), std::move(inline_handler));

  // The reaper is never waited for; `reaper_done` tells whether the pool can
  // be closed under it at the end.
  auto reaper_done = std::make_shared<std::atomic<bool>>(false);
  std::thread reaper([srv = server.get(), reaper_done] {
    srv->RunReaper(runContext());
    reaper_done->store(true);
  });

  // Only with a retention set: otherwise finished tasks are kept forever.
  auto pruner_done = std::make_shared<std::atomic<bool>>(!retention.any());
  std::thread pruner;
  if (retention.any()) {
    pruner = std::thread([srv = server.get(), pruner_done, retention, database_url] {
      srv->RunPruner(runContext(), database_url, retention);
      pruner_done->store(true);
    });
  }

  auto listener_done = std::make_shared<std::atomic<bool>>(false);
  std::thread listener([srv = server.get(), listener_done, database_url] {
    srv->RunQueueListener(runContext(), database_url);
    listener_done->store(true);
  });

  std::thread serve_thread([&] {
    // Said only once the port is ours: with the port taken, the bind error
    // is the only line.
    std::string result = http_server->listen(listen_addr);
    if (result.empty()) {
      logLine("VORN coordinator listening on " + listen_addr);
      http_server->run();
    }
    MainEvents& e = events();
    std::lock_guard<std::mutex> lock(e.mu);
    e.server_result = std::move(result);
    e.cv.notify_all();
  });

  {
    MainEvents& e = events();
    std::unique_lock<std::mutex> lock(e.mu);
    e.cv.wait(lock, [&e] { return e.signalled || e.server_result.has_value(); });
    if (e.server_result && !e.server_result->empty()) logFatal(*e.server_result);
  }
  logLine("shutting down VORN");

  if (std::string err = http_server->shutdown(kShutdownDeadline); !err.empty()) {
    logLine("shutdown error: " + err);
  }
  serve_thread.join();

  // Handlers or a reaper sweep still holding the pool after the deadline
  // would use it after it is closed; leave that to the operating system.
  if (!http_server->handlersIdle() || !reaper_done->load() || !listener_done->load() ||
      !pruner_done->load()) {
    ::_exit(0);
  }
  reaper.join();
  if (pruner.joinable()) pruner.join();
  listener.join();
  http_server.reset();
  server.reset();  // closes the Redis client and the pool
  return 0;
}

}  // namespace

}  // namespace vorn::coordinator

int main(int argc, char** argv) {
  // Help, version and mistakes on the command line end here, before any
  // setting is read.
  if (std::optional<vorn::coordinator::CommandLineExit> exit =
          vorn::coordinator::parseCommandLine(std::vector<std::string>(argv, argv + argc))) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  return vorn::coordinator::run();
}
