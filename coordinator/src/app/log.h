// The coordinator's one logger: lines on standard error, each starting with
// the local date and time as "YYYY/MM/DD HH:MM:SS " followed by the message.
// Safe to call from any thread; lines never interleave.
#ifndef VORN_COORDINATOR_APP_LOG_H_
#define VORN_COORDINATOR_APP_LOG_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::coordinator {

// Writes one line; a trailing newline in `message` is not doubled.
void logLine(std::string_view message);

// Writes one line and ends the process with exit status 1 at once, without
// any clean-up.
[[noreturn]] void logFatal(std::string_view message);

// The message of one access-log line (the logger adds the time stamp):
//   access <method> <path> <status> <bytes> <milliseconds>ms[ worker=<id>]
// for example "access GET /v1/worker/tasks/claim 204 0 1.204ms worker=<uuid>".
// `path` is the path as sent, without the query; bytes below 0x21 or above
// 0x7E in the method or the path are written as %XX so that the fields stay
// apart and the line stays one line. Either field's text stops at 1024 bytes
// (never inside a %XX) and is then followed by "...(cut)". `bytes` is the
// body length sent. The worker field appears only for a request that
// workerAuth let through.
std::string accessLogMessage(std::string_view method, std::string_view path, int status,
                             std::size_t bytes, std::chrono::nanoseconds duration,
                             std::string_view worker_id);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_APP_LOG_H_
