#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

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
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  writeAll(formatLine(message));
}

void logFatal(std::string_view message) {
  writeAll(formatLine(message));
  ::_exit(1);
}

}  // namespace vorn::coordinator
