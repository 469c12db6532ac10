#include "app/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "vorn/fd.h"

namespace vorn::coordinator {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::string formatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  // Client libraries' messages may span lines (libpq adds hints on a second
  // line); each log entry stays one line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\n' || c == '\r') {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      line.push_back(' ');
      while (i + 1 < message.size() && (message[i + 1] == ' ' || message[i + 1] == '\t' ||
                                        message[i + 1] == '\n' || message[i + 1] == '\r')) {
        ++i;
      }
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

// One write per line, retried on partial writes, so lines from different
// threads never interleave.
void writeAll(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  // Nowhere to report a failed write to the log.
  (void)write_all(STDERR_FILENO, line);
}

// Appends `text` with bytes outside printable ASCII as %XX, writing at most
// `limit` bytes and never half an escape. False when it had to stop short.
bool appendEscaped(std::string& out, std::string_view text, size_t limit = SIZE_MAX) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t written = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    const bool escape = c <= 0x20 || c >= 0x7F;
    written += escape ? 3 : 1;
    if (written > limit) return false;
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return true;
}

// A method's or path's share of an access line: a client can send tens of
// kilobytes of either, which would make each of its requests a line that size.
constexpr size_t kLoggedFieldLimit = 1024;
constexpr std::string_view kCutMark = "...(cut)";

}  // namespace

std::string accessLogMessage(std::string_view method, std::string_view path, int status,
                             std::size_t bytes, std::chrono::nanoseconds duration,
                             std::string_view worker_id) {
  std::string out = "access ";
  if (!appendEscaped(out, method, kLoggedFieldLimit)) out += kCutMark;
  out.push_back(' ');
  if (!appendEscaped(out, path, kLoggedFieldLimit)) out += kCutMark;
  char tail[96];
  std::snprintf(tail, sizeof tail, " %d %zu %.3fms", status, bytes,
                static_cast<double>(duration.count()) / 1e6);
  out += tail;
  if (!worker_id.empty()) {
    out += " worker=";
    appendEscaped(out, worker_id);
  }
  return out;
}

void logLine(std::string_view message) {
  writeAll(formatLine(message));
}

void logFatal(std::string_view message) {
  writeAll(formatLine(message));
  ::_exit(1);
}

}  // namespace vorn::coordinator
