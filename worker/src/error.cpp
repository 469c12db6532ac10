/*
 * Builds and renders error chains: each wrapping moves the former message to the front of the
 * causes, so the printed list runs from the outermost failure down to the root.
 */
#include "error.h"

#include <cstring>

namespace vorn::worker {

Error Error::wrapped(std::string outer) const {
  // Wrapping message m with causes [c] under o yields o with causes [m, c]; this error stays
  // unchanged.
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(message);
  chain.insert(chain.end(), causes.begin(), causes.end());
  return Error(std::move(outer), std::move(chain));
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string format_fatal(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += "    " + error.causes[0] + "\n";
    return out;
  }
  for (size_t i = 0; i < error.causes.size(); ++i) {
    out += "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
  }
  return out;
}

}  // namespace vorn::worker
