// The coordinator as `vorn` sees it: one base address, the operator's token,
// and the exit statuses every command shares.
//
// Not thread-safe: one command uses its Api from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http_client.h"

namespace vorn::cli {

// Exit statuses, as --help lists them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the coordinator refused something
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;  // no reply, or one that makes no sense

// One exchange: either a reply with any status, or none and why.
struct Reply {
  bool reached = false;
  long status = 0;
  std::string body;
  std::string failure;     // why no reply came (reached == false)
  bool too_large = false;  // the reply body was over the request's cap
};

class Api {
 public:
  Api(std::string base_url, std::string token, std::unique_ptr<worker::HttpClient> http);

  // `target` is the path with its query, e.g. "/v1/tasks?limit=5".
  Reply get(std::string_view target, size_t max_body = worker::kMaxReplyBody);
  Reply post(std::string_view target, std::string body = {});

  const std::string& base_url() const { return base_; }

 private:
  Reply send(worker::HttpRequest request);

  std::string base_;
  std::string token_;
  std::unique_ptr<worker::HttpClient> http_;
};

// The one line for a coordinator that did not answer:
// "cannot reach the coordinator at URL: reason".
std::string unreachable_text(const Api& api, const Reply& reply);

// A refusal as "404 task not found": the status and the reply's "error"
// member (with its "detail" when there is one), or its body's first line
// when it is no JSON error.
std::string refusal_text(const Reply& reply);

// Prints "vorn: " and the reply's failure on standard error and returns the
// exit status it calls for (kExitUnreachable or kExitRefused); `what` comes
// before a refusal ("TASK_ID: 404 task not found") when not empty.
int report_failure(const Api& api, const Reply& reply, std::string_view what = {});

// `s` percent-encoded for a query value.
std::string query_escape(std::string_view s);

}  // namespace vorn::cli
