// The route table: the one place where a route is added.
#include <chrono>

#include "api/server.h"
#include "app/log.h"
#include "console_files.h"
#include "http/held_reply.h"
#include "http/json_io.h"

namespace vorn::coordinator {

namespace {

// Adapts a handler member of Server to http::Handler.
http::Handler bind(const Server* s, http::Response (Server::*h)(const http::Request&) const) {
  return [s, h](http::Request& r) { return (s->*h)(r); };
}
// The same for the handlers that record the worker id themselves.
http::Handler bind(const Server* s, http::Response (Server::*h)(http::Request&) const) {
  return [s, h](http::Request& r) { return (s->*h)(r); };
}

}  // namespace

namespace {

void logAccess(const std::string& method, const std::string& rawPath, const std::string& client,
               const http::Response& response, std::chrono::steady_clock::time_point start) {
  const auto took = std::chrono::steady_clock::now() - start;
  // The server sends no body for HEAD and for these statuses.
  const bool bodiless =
      method == "HEAD" || response.status == 204 || response.status == 304 || response.status < 200;
  logLine(accessLogMessage(method, rawPath, response.status, bodiless ? 0 : response.body.size(),
                           took, client));
}

void logAccess(const http::Request& r, const http::Response& response,
               std::chrono::steady_clock::time_point start) {
  if (response.held) {
    // A held request (a long-poll claim) is logged when it is answered.
    response.held->onAnswer(
        [method = r.method, path = r.rawPath, client = r.clientId(),
         start](const http::Response& last) { logAccess(method, path, client, last, start); });
    return;
  }
  // The worker's authentication has set the id on this same request by now.
  logAccess(r.method, r.rawPath, r.clientId(), response, start);
}

}  // namespace

http::Handler accessLog(http::Handler next) {
  return [next = std::move(next)](http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    http::Response response = next(r);
    logAccess(r, response, start);
    return response;
  };
}

http::InlineHandler accessLog(http::InlineHandler next) {
  return [next = std::move(next)](http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<http::Response> response = next(r);
    // No answer here: the request goes on to the pool, whose handler logs it.
    if (response) logAccess(r, *response, start);
    return response;
  };
}

http::Response healthz(const http::Request&) {
  // The same reply every time: built once, copied per request.
  static const http::Response reply = http::jsonResponse(
      200, http::JSONMap().str("service", "vorn-coordinator").str("status", "ok"));
  return reply;
}

http::Router Server::Routes() const {
  http::Router r;
  // One line per route; "most specific pattern wins", so the order of the
  // lines does not matter. To add a route, add its line here, e.g.
  //   r.handle("POST /v1/workers/heartbeat", workerAuth(bind(this, &Server::heartbeat)));
  //   r.handle("GET /v1/tasks/{id}", apiAuth(bind(this, &Server::getTask)));
  // The health check and the console touch neither the database nor Redis:
  // they are answered on the I/O threads, so they answer while a stalled
  // database holds every pool thread.
  r.handle("GET /healthz", healthz, http::Router::kInline);
  r.handle("POST /v1/workers/register", bind(this, &Server::registerWorker));
  r.handle("POST /v1/workers/heartbeat", workerAuth(bind(this, &Server::heartbeat)));
  r.handle("POST /v1/tasks", apiAuth(bind(this, &Server::createTask)));
  r.handle("POST /v1/tasks/batch", apiAuth(bind(this, &Server::createTaskBatch)),
           http::Router::kOnPool, kMaxBatchBody);
  r.handle("GET /v1/worker/tasks/claim", workerBearer(bind(this, &Server::claimTask)));
  r.handle("POST /v1/worker/tasks/{id}/lease", workerAuth(bind(this, &Server::renewLease)));
  r.handle("POST /v1/worker/tasks/{id}/release", workerAuth(bind(this, &Server::releaseLease)));
  r.handle("POST /v1/worker/tasks/{id}/result", workerBearer(bind(this, &Server::submitResult)));
  r.handle("GET /v1/tasks/{id}", apiAuth(bind(this, &Server::getTask)));
  r.handle("GET /v1/tasks/{id}/events", apiAuth(bind(this, &Server::taskEvents)));
  r.handle("GET /v1/dashboard", apiAuth(bind(this, &Server::dashboard)));
  r.handle("POST /v1/tasks/{id}/cancel", apiAuth(bind(this, &Server::cancelTask)));
  r.handle("GET /v1/tasks", apiAuth(bind(this, &Server::listTasks)));
  r.handle("GET /v1/tasks/{id}/attempts", apiAuth(bind(this, &Server::taskAttempts)));
  r.handle("POST /v1/tasks/{id}/retry", apiAuth(bind(this, &Server::retryTask)));
  r.handle("GET /metrics", apiAuth(bind(this, &Server::scrapeMetrics)));
  r.handle("GET /v1/workers", apiAuth(bind(this, &Server::listWorkers)));
  r.handle("POST /v1/workers/{id}/revoke", apiAuth(bind(this, &Server::revokeWorker)));
  r.handle("GET /v1/stats", apiAuth(bind(this, &Server::taskStats)));
  // dashboardFiles serves the console: its page, script and style sheet.
  r.handle("GET /", dashboardFiles, http::Router::kInline);
  return r;
}

}  // namespace vorn::coordinator
