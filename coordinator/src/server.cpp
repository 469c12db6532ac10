#include "server.h"

#include "jsonio.h"
#include "vorn/text.h"

namespace vorn::coordinator {

http::Response healthz(const http::Request&) {
  // The same reply every time: built once, copied per request.
  static const http::Response reply =
      jsonResponse(200, JSONMap().str("service", "vorn-coordinator").str("status", "ok"));
  return reply;
}

bool validUUID(std::string_view s) {
  return is_uuid(s);
}

bool allowedCapability(std::string_view s) {
  return s == "cpu" || s == "gpu" || s == "sha256_batch" || s == "vector_add_f32";
}

}  // namespace vorn::coordinator
