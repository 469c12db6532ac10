/*
 * Authenticates requests by bearer token, as wrappers put around a handler. apiAuth compares the
 * token with the configured one in memory. workerAuth hashes it, looks the hash up in the database
 * and records the worker's id on the request before calling the next handler. workerBearer only
 * requires that a token is present, and unlessUnknownWorker does the lookup afterwards, for an
 * answer already prepared.
 */
#include "api/auth.h"

#include <openssl/crypto.h>

#include <vector>

#include "api/server.h"
#include "api/task_replies.h"
#include "http/json_io.h"
#include "vorn/sha256.h"
#include "vorn/text.h"

namespace vorn::coordinator {

namespace {

// Splits on Unicode white space, as clients in other languages split header
// fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_length(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by single bytes is enough: a continuation byte cannot start a valid sequence, so
      // it never matches as white space within a character.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

const db::Statement kWorkerByTokenHash{
    "auth_worker_by_token_hash",
    "SELECT id::text FROM workers WHERE token_hash = $1 AND revoked_at IS NULL LIMIT 1"};

std::optional<std::string> workerIdOf(const db::Result& lookup) {
  // The row count is tested before the cell is read, so an empty result never reaches is_null or
  // get.
  if (!lookup.ok() || lookup.rows() < 1 || lookup.is_null(0, 0)) return std::nullopt;
  return std::string(lookup.get(0, 0));
}

http::Response workerAuthFailed() {
  return reply(tasks::Outcome::kWorkerAuthFailed);
}

http::Response refuseWorker(const db::Result& lookup) {
  if (!lookup.ok()) return workerAuthFailed();
  return reply(tasks::Outcome::kUnknownWorker);
}

std::string bearerToken(const http::Request& r) {
  std::vector<std::string_view> f = fields(r.headers.get("Authorization"));
  // Three fields, as in "Bearer a b", are refused rather than cut to the first token.
  if (f.size() != 2 || !http::equalFold(f[0], "Bearer")) return {};
  return std::string(f[1]);
}

std::string tokenHash(std::string_view token) {
  return sha256_hex(token);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal here, so a caller must refuse an empty token itself, as apiAuth
  // does before comparing.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Handler Server::apiAuth(http::Handler next) const {
  // The handler keeps a pointer to the Server, which must outlive it.
  return [this, next = std::move(next)](http::Request& r) {
    std::string token = bearerToken(r);
    if (token.empty() || !constantTimeEqual(token, cfg_.APIToken)) {
      return http::errorResponse(401, "unauthorized");
    }
    return next(r);
  };
}

http::Handler Server::workerAuth(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r) {
    std::string token = bearerToken(r);
    if (token.empty()) return http::errorResponse(401, "worker authentication required");
    db::Result res = pool_->exec(kWorkerByTokenHash, {tokenHash(token)}, r.queuedAt);
    std::optional<std::string> id = workerIdOf(res);
    if (!id) return refuseWorker(res);
    // The id is set before next runs, so the handler can rely on it.
    r.setClientId(std::move(*id));
    return next(r);
  };
}

http::Handler Server::workerBearer(http::Handler next) const {
  return [next = std::move(next)](http::Request& r) {
    if (bearerToken(r).empty()) return http::errorResponse(401, "worker authentication required");
    return next(r);
  };
}

std::string Server::workerTokenHash(const http::Request& r) {
  return tokenHash(bearerToken(r));
}

// The prepared answer is returned only if the token still belongs to a worker that is not revoked;
// otherwise the refusal replaces it.
http::Response Server::unlessUnknownWorker(const http::Request& r, http::Response answer) const {
  db::Result who = pool_->exec(kWorkerByTokenHash, {workerTokenHash(r)}, r.queuedAt);
  if (!workerIdOf(who)) return refuseWorker(who);
  return answer;
}

}  // namespace vorn::coordinator
