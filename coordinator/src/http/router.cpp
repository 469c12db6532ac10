/*
 * Turns route patterns into a table of segments once, at registration, then picks one entry per
 * request. Each lookup splits and decodes the request path and scans the whole table in choose(),
 * which the body-limit query and both dispatch calls share. A null route from choose() means the
 * reply already holds the router's own 400, 404 or 405. Lookups use pointers into the table, so no
 * route may be added while one is in progress.
 */
#include "http/router.h"

#include <algorithm>
#include <set>

namespace vorn::http {

namespace {

bool isWildcard(std::string_view seg) {
  // The size check keeps "{}" from counting as a wildcard, so handle() rejects it as a brace
  // without a name.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Splits the raw path at '/' before decoding each segment, so that an
// escaped "%2F" stays inside its segment. "/" gives one empty segment.
bool splitPath(std::string_view raw, std::vector<std::string>* out) {
  out->clear();
  if (raw.empty() || raw.front() != '/') return false;
  raw.remove_prefix(1);
  while (true) {
    size_t slash = raw.find('/');
    // At the last segment `slash` is npos and substr takes the rest. "/a/" thus yields "a" and "",
    // and that empty tail lets it match the prefix pattern "/a/".
    std::string_view seg = raw.substr(0, slash);
    std::string decoded;
    if (!percentDecode(seg, &decoded)) return false;
    out->push_back(std::move(decoded));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return true;
}

bool methodMatches(const std::string& route_method, const std::string& method) {
  return route_method.empty() || route_method == method ||
         (route_method == "GET" && method == "HEAD");
}

}  // namespace

bool Router::handle(std::string_view pattern, Handler handler, Runs runs, std::size_t bodyLimit) {
  Route r;
  r.pattern = std::string(pattern);
  r.runs = runs;
  r.bodyLimit = bodyLimit;
  size_t space = pattern.find(' ');
  std::string_view path = pattern;
  // Without a space the method stays empty, which methodMatches() accepts for every request.
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path.front() != '/' || !handler) return false;
  path.remove_prefix(1);
  if (path.empty()) {
    r.prefix = true;
  } else {
    if (path.back() == '/') {
      r.prefix = true;
      path.remove_suffix(1);
    }
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      std::string_view seg = path.substr(start, slash - start);
      if (seg.empty()) return false;
      bool braced = seg.front() == '{' || seg.back() == '}';
      if (braced && !isWildcard(seg)) return false;
      r.segments.emplace_back(seg);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  for (const Route& other : routes_) {
    // Wildcard names don't count: "GET /a/{x}" and "GET /a/{y}" clash, while "GET /a" and "GET
    // /a/" can coexist.
    if (other.method == r.method && other.prefix == r.prefix &&
        other.segments.size() == r.segments.size() &&
        std::equal(other.segments.begin(), other.segments.end(), r.segments.begin(),
                   [](const std::string& a, const std::string& b) {
                     return a == b || (isWildcard(a) && isWildcard(b));
                   })) {
      return false;
    }
  }
  // Comes after every rejection, so a refused pattern leaves no trace, and before `r` is moved
  // from.
  if (r.bodyLimit != kMaxRequestBody) largeBodyMethods_.push_back(r.method);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return true;
}

bool Router::matches(const Route& r, const std::vector<std::string>& segs, Request* out) {
  size_t n = r.segments.size();
  // A prefix needs at least one segment beyond its own: "/a/" matches "/a/" and "/a/b" but not
  // "/a".
  if (r.prefix ? segs.size() <= n : segs.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& p = r.segments[i];
    if (isWildcard(p)) {
      if (segs[i].empty()) return false;
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Values are stored only once every segment has matched, so a failed match never leaves some
  // behind.
  if (out) {
    for (size_t i = 0; i < n; ++i) {
      const std::string& p = r.segments[i];
      if (isWildcard(p)) out->setPathValue(p.substr(1, p.size() - 2), segs[i]);
    }
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  size_t common = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < common; ++i) {
    bool wa = isWildcard(a.segments[i]);
    bool wb = isWildcard(b.segments[i]);
    // For "/a/b", "/a/{x}" beats "/{y}/b" at the first segment. Two differing literals can't meet
    // here, since both routes matched the same path.
    if (wa != wb) return !wa;
  }
  if (a.prefix != b.prefix) return !a.prefix;
  return a.segments.size() > b.segments.size();
}

const Router::Route* Router::choose(const Request& req, std::vector<std::string>* segs,
                                    Response* reply) const {
  if (!splitPath(req.rawPath.empty() ? std::string_view(req.path) : req.rawPath, segs)) {
    *reply = plainError(400, "400 Bad Request");
    return nullptr;
  }
  const Route* best = nullptr;
  bool path_matched = false;
  for (const Route& r : routes_) {
    if (!matches(r, *segs, nullptr)) continue;
    path_matched = true;
    if (!methodMatches(r.method, req.method)) continue;
    // On a tie in specificity the route naming the request's own method wins: "HEAD /x" beats "GET
    // /x" for HEAD, whichever was registered first.
    if (best == nullptr || moreSpecific(r, *best) ||
        (!moreSpecific(*best, r) && r.method == req.method && best->method != req.method)) {
      best = &r;
    }
  }
  if (best != nullptr) return best;
  if (!path_matched) {
    *reply = notFound();
    return nullptr;
  }

  // The set sorts the names and merges duplicates, such as a HEAD route beside a GET one.
  std::set<std::string> methods;
  for (const Route& r : routes_) {
    if (!matches(r, *segs, nullptr)) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  std::string allow;
  for (const std::string& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  *reply = methodNotAllowed(allow);
  return nullptr;
}

std::size_t Router::bodyLimit(const Request& req) const {
  // Most requests go to a method whose routes all read the usual body, and
  // need no matching here.
  if (std::none_of(largeBodyMethods_.begin(), largeBodyMethods_.end(),
                   [&req](const std::string& m) { return methodMatches(m, req.method); })) {
    return kMaxRequestBody;
  }
  std::vector<std::string> segs;
  Response reply;
  const Route* route = choose(req, &segs, &reply);
  return route ? route->bodyLimit : kMaxRequestBody;
}

Response Router::dispatch(Request& req) const {
  std::vector<std::string> segs;
  Response reply;
  const Route* route = choose(req, &segs, &reply);
  if (route == nullptr) return reply;
  // Matches again, this time to store the path values in the request.
  matches(*route, segs, &req);
  req.setRoute(route->pattern);
  return route->handler(req);
}

std::optional<Response> Router::dispatchInline(Request& req) const {
  std::vector<std::string> segs;
  Response reply;
  const Route* route = choose(req, &segs, &reply);
  if (route == nullptr) return reply;
  // Must precede the two calls that write to `req`, because nullopt promises an unchanged request.
  if (route->runs != kInline) return std::nullopt;
  matches(*route, segs, &req);
  req.setRoute(route->pattern);
  return route->handler(req);
}

}  // namespace vorn::http
