#include "auth.h"

#include <openssl/crypto.h>

#include <vector>

#include "jsonio.h"
#include "server.h"
#include "vorn/sha256.h"

namespace vorn::coordinator {

namespace {

// Length of the white-space character at the start of `s`, 0 if there is
// none. White space is what Unicode calls it, as clients in other languages
// split header fields that way: ASCII \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t spaceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
    unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceLength(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

constexpr db::Statement kWorkerByTokenHash{
    "auth_worker_by_token_hash", "SELECT id::text FROM workers WHERE token_hash = $1 LIMIT 1"};

}  // namespace

std::string bearerToken(const http::Request& r) {
  std::vector<std::string_view> f = fields(r.headers.get("Authorization"));
  if (f.size() != 2 || !http::equalFold(f[0], "Bearer")) return {};
  return std::string(f[1]);
}

std::string tokenHash(std::string_view token) {
  return sha256_hex(token);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Handler Server::apiAuth(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r) {
    std::string token = bearerToken(r);
    if (token.empty() || !constantTimeEqual(token, cfg.APIToken)) {
      return errorResponse(401, "unauthorized");
    }
    return next(r);
  };
}

http::Handler Server::workerAuth(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r) {
    std::string token = bearerToken(r);
    if (token.empty()) return errorResponse(401, "worker authentication required");
    db::Result res = db->exec(kWorkerByTokenHash, {tokenHash(token)});
    if (!res.ok() || res.rows() < 1 || res.is_null(0, 0)) {
      return errorResponse(401, "invalid worker token");
    }
    setWorkerId(r, std::string(res.get(0, 0)));
    return next(r);
  };
}

}  // namespace vorn::coordinator
