// Method-and-pattern routing.
//
// A pattern is "METHOD /path", where a path segment "{name}" matches exactly
// one non-empty segment and a trailing "/" makes the pattern match every path
// below it ("GET /" matches every path). Literal segments compare byte for
// byte, so paths are case-sensitive.
//
// Dispatch rules:
//  - among the patterns that match the path and the method, the most specific
//    one wins: an exact path beats a trailing-"/" prefix, a longer prefix a
//    shorter one, and a literal segment beats "{name}" at the first position
//    where two patterns differ;
//  - a GET route also answers HEAD;
//  - when patterns match the path but none matches the method, the reply is
//    405 with an Allow header listing, sorted and comma-separated, the methods
//    of every pattern that matches the path (HEAD wherever GET is);
//  - when no pattern matches the path, the reply is 404.
// The 404 and 405 replies are short plain-text bodies.
//
// A route registered as kInline promises that its handler never blocks (no
// database, no network); the server then answers it on the I/O thread, so it
// keeps answering while every pool thread waits on a stalled dependency.
#ifndef VORN_COORDINATOR_HTTP_ROUTER_H_
#define VORN_COORDINATOR_HTTP_ROUTER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace vorn::http {

// A route table. Built once before the server starts and only read
// afterwards: dispatch() is safe to call from many threads at once, handle()
// is not.
class Router {
 public:
  // Where a route's handler runs.
  enum Runs {
    kOnPool,  // may block: runs on the server's handler pool
    kInline,  // never blocks: may run on the I/O thread
  };

  // Adds a route, e.g. handle("GET /v1/tasks/{id}", h). Returns false (and
  // adds nothing) when the pattern is malformed or already registered.
  // `bodyLimit` is the largest request body the route reads (see
  // bodyLimit() below).
  bool handle(std::string_view pattern, Handler handler, Runs runs = kOnPool,
              std::size_t bodyLimit = kMaxRequestBody);

  // The body limit of the route that would answer `req` (by its method and
  // path); kMaxRequestBody when the router would answer itself.
  std::size_t bodyLimit(const Request& req) const;

  // Routes `req` by req.method and req.path, sets its path values and runs the
  // chosen handler, or answers 404/405 itself.
  Response dispatch(Request& req) const;

  // As dispatch(), but only when the chosen route is kInline or the router
  // answers by itself (404, 405, 400); otherwise runs nothing and returns
  // nullopt, leaving `req` as it was.
  std::optional<Response> dispatchInline(Request& req) const;

 private:
  struct Route {
    std::string pattern;  // as registered
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    bool prefix = false;                // pattern ended in "/"
    Runs runs = kOnPool;
    std::size_t bodyLimit = kMaxRequestBody;
    Handler handler;
  };
  // The route for `req`, or null with *reply set to the router's own answer.
  const Route* choose(const Request& req, std::vector<std::string>* segs, Response* reply) const;
  static bool matches(const Route& r, const std::vector<std::string>& segs, Request* out);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
  std::vector<std::string> largeBodyMethods_;  // methods of routes with a body limit of their own
};

}  // namespace vorn::http

#endif  // VORN_COORDINATOR_HTTP_ROUTER_H_
