/*
 * Splits an address at its last colon into views of the caller's text, leaving both outputs
 * untouched on error.
 */
#include "vorn/host_port.h"

namespace vorn {

HostPortError split_host_port(std::string_view addr, std::string_view* host,
                              std::string_view* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return HostPortError::kMissingPort;
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return HostPortError::kMissingBracket;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // Unbracketed "::1:80" ends here, because its host part "::1" still holds a colon.
    return HostPortError::kTooManyColons;
  }
  *host = h;
  *port = addr.substr(colon + 1);
  return HostPortError::kNone;
}

}  // namespace vorn
