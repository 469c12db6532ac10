// The HTTP client of the worker and of the operator's `vorn`: every request,
// from connecting until the reply body has been read, must finish within 5
// seconds (plus the request's extra time); redirects are never
// followed; HTTPS is verified against the system's root authorities; proxies
// come from the usual environment variables (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY, also in lower case). One connection cache is reused
// across requests.
//
// Not thread-safe: one thread (the agent's loop) uses a client at a time.
// Built as the library vorn_http_client (with error.h) for both programs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace vorn::worker {

// The largest reply body the client reads by default: a claim carries at most a 1 MiB
// payload besides its other members.
inline constexpr size_t kMaxReplyBody = size_t{4} << 20;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // sent for POST; a POST without a JSON body sends none
  bool json_body = false;  // adds "Content-Type: application/json"
  bool keep_body = true;   // false: the reply body is read and dropped
  // How much longer than the 5-second limit this request may take: for a
  // long-poll claim, which the coordinator holds on purpose.
  std::chrono::milliseconds extra_time{0};
  // The largest reply body read: `vorn export` reads pages of results,
  // which may be larger than a claim.
  size_t max_body = kMaxReplyBody;
  // Asked about once a second while the request runs; true ends it with an
  // error, unless the reply has begun to arrive. For a long-poll claim that a
  // stop of the agent cuts short.
  std::function<bool()> abandon;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// "HTTP status client error (404 Not Found) for url (URL)" and the like, for
// a status of 400 or more.
Error status_error(long status, std::string_view url);

class HttpClient {
 public:
  // Builds the client; fails only when libcurl cannot make a handle.
  static Result<std::unique_ptr<HttpClient>> create();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Any status is a success
  // here; callers judge it. Fails with "error sending request for url (URL):
  // reason" when the request cannot be sent or completed in time or the reply
  // body exceeds request.max_body (whether it is kept or not), and with
  // "builder error for url (URL)" when a header value holds a control character
  // other than tab.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  // libcurl's CURL is void; its header stays out of this one.
  struct EasyCleanup {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, EasyCleanup>;

  explicit HttpClient(Handle handle) : handle_(std::move(handle)) {}
  Handle handle_;
};

// As HttpClient::send, but a reply with a status of 400 or more is the error
// status_error(status, request.url).
Result<HttpResponse> send_expecting_success(HttpClient& client, const HttpRequest& request);

}  // namespace vorn::worker
