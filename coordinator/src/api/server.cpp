#include "api/server.h"

#include "http/json_io.h"

namespace vorn::coordinator {

http::Response healthz(const http::Request&) {
  return http::jsonResponse(200,
                            http::JSONMap().str("service", "vorn-coordinator").str("status", "ok"));
}

bool validUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool allowedCapability(std::string_view s) {
  return s == "cpu" || s == "gpu" || s == "sha256_batch" || s == "vector_add_f32";
}

}  // namespace vorn::coordinator
