// HTTP request and response as the handlers see them: plain values with no
// knowledge of sockets. The server (http/server.h) fills a Request from the
// wire, calls the route table, and writes the Response back.
#ifndef VORN_COORDINATOR_HTTP_MESSAGE_H_
#define VORN_COORDINATOR_HTTP_MESSAGE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::http {

// The largest request body handed to a handler: 1 MiB. A longer body is not
// read; the request is flagged instead (Request::bodyTooLarge).
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// Header fields in arrival (or insertion) order. Names compare without regard
// to ASCII letter case. A plain value: not thread-safe, copyable.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty when the field is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and "Bearer" compare.
bool equalFold(std::string_view a, std::string_view b);

// One request. Handlers receive it as `const Request&` and only read it; the
// router fills in the path values and the application's authentication the
// client id before the handler runs.
class Request {
 public:
  std::string method;   // as sent, e.g. "GET"; HEAD reaches GET handlers as "HEAD"
  std::string target;   // request target as sent, e.g. "/v1/tasks?x=1"
  std::string path;     // percent-decoded path without the query, e.g. "/v1/tasks"
  std::string rawPath;  // the path as sent (still percent-encoded); routing splits this
  std::string query;    // raw query string without '?', possibly empty
  Headers headers;
  // The body bytes, at most kMaxRequestBody of them. When the client sent
  // more, `body` is empty, `bodyTooLarge` is true, decodeJSON fails and the
  // connection is closed after the reply.
  std::string body;
  bool bodyTooLarge = false;
  // When the server queued it for the handler pool (none for inline routes).
  // A handler's first database call passes it on: the time in the queue
  // counts as waiting for a connection.
  std::optional<std::chrono::steady_clock::time_point> queuedAt;

  // Value of the `{name}` segment of the matched route pattern; empty when the
  // pattern has no such wildcard.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Who sent the request, set by the application's authentication once it
  // has let the request through; empty on routes without authentication.
  const std::string& clientId() const { return client_id_; }
  void setClientId(std::string id) { client_id_ = std::move(id); }

  // The pattern of the route the router chose ("GET /v1/tasks/{id}"), set
  // before its handler runs; empty when no route matched. Refers to the
  // router, which outlives the requests it dispatches.
  std::string_view route() const { return route_; }
  void setRoute(std::string_view pattern) { route_ = pattern; }

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string client_id_;
  std::string_view route_;
};

// Replaces each "%XX" of `in` by its byte ('+' stays '+'). Returns false on a
// '%' not followed by two hexadecimal digits.
bool percentDecode(std::string_view in, std::string* out);

// The first parameter `name` (matched after percent-decoding) of the raw
// query string `query` ("a=1&b=2"); later repeats are ignored.
struct QueryParam {
  bool present = false;  // the name occurred (with or without '=')
  bool valid = true;     // false for a malformed escape in the value
  std::string value;     // percent-decoded ('+' stays '+'); as sent when not valid
};
QueryParam queryParam(std::string_view query, std::string_view name);

// The value of queryParam(query, name) (as sent when malformed; empty for a
// parameter without '='); nullopt when the query has no such parameter.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// Sets target, rawPath, path and query of `r` from a request target in origin
// form ("/p?q") or absolute form ("http://host/p?q"). Returns false (leaving
// the fields unspecified) for any other form or a malformed %-escape.
bool setTarget(Request& r, std::string_view target);

class HeldReply;  // http/held_reply.h

// One response. A default Response is "200, no headers, empty body".
// Content-Length, Date and Connection are set by the server; a response with
// status 204 or 304, or to HEAD, is sent without a body. For 204 leave
// headers empty: the reply then has neither body nor content type.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set: nothing is sent yet; the server holds the request until `held`
  // says what to send (http/held_reply.h), and the fields above are unused.
  std::shared_ptr<HeldReply> held;
  // Set: called when the reply cannot be delivered, because the client had
  // closed its end before it was sent or the send failed, so that what the
  // reply hands over can be taken back. Runs on the handler pool (it may
  // block); the connection ends after it.
  std::function<void()> undelivered;

  static Response later(std::shared_ptr<HeldReply> h) {
    Response r;
    r.held = std::move(h);
    return r;
  }
};

// A request handler. Runs on the handler thread pool, so it may block (on
// the database, say), unless its route is registered kInline (see
// http/router.h). Must return exactly one response and must not throw; the
// server answers 500 with an empty body if it does.
using Handler = std::function<Response(Request&)>;

// Plain-text replies of the router and the file handler.
Response notFound();                                // 404 "404 page not found\n"
Response methodNotAllowed(std::string_view allow);  // 405 "Method Not Allowed\n", Allow header
// A plain-text error reply with `text` + "\n" as body, the way the router's
// own replies look (Content-Type "text/plain; charset=utf-8", nosniff).
Response plainError(int status, std::string_view text);

}  // namespace vorn::http

#endif  // VORN_COORDINATOR_HTTP_MESSAGE_H_
