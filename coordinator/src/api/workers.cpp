/*
 * Enrols workers and records their heartbeats. Enrolment checks the shared token, then the decoded
 * body, and makes the worker's own token before it takes a connection, so a refused request costs
 * no database work. The worker row and its capabilities are written in one transaction. The insert
 * receives tokenHash(token), while the plain token goes back in the 201 reply. A heartbeat is a
 * single UPDATE on the pool for the worker named by r.clientId().
 */
#include "api/workers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/auth.h"
#include "api/server.h"
#include "db/storable.h"
#include "http/json_io.h"
#include "vorn/text.h"
#include "vorn/worker_api.h"
#include "vorn/workload_kinds.h"

namespace vorn::coordinator {

namespace {

// last_heartbeat_at starts at NOW(), so a new worker is inside the liveness window before it sends
// its first heartbeat.
constexpr db::Statement kInsertWorker{
    "insert_worker",
    "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
    "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
    "VALUES ($1, $2, 'online', $3, $4, $5, $6, $7, $8, $9, NOW()) "
    "RETURNING id::text"};

constexpr db::Statement kInsertCapability{
    "insert_worker_capability",
    "INSERT INTO worker_capabilities (worker_id, capability, version) "
    "VALUES ($1::uuid, $2, '1')"};

// Setting the status each time also brings back a worker that was marked "offline" meanwhile.
constexpr db::Statement kHeartbeat{
    "heartbeat",
    "UPDATE workers SET status = 'online', last_heartbeat_at = NOW(), updated_at = NOW() "
    "WHERE id = $1::uuid"};

// 32 bytes from the OS random source as unpadded URL-safe Base64 (43 chars).
bool newWorkerToken(std::string* token) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : raw) {
    acc = (acc << 8) | byte;
    bits += 8;
    // Emits the oldest six waiting bits first: after the first byte bits is 8, so one character
    // goes out and 2 bits stay for the next round. Bits already emitted may remain higher up in
    // acc, and the mask drops them.
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // 42 characters carry 252 of the 256 bits; the 4 left over are shifted up by 2 to form the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  *token = std::move(out);
  return true;
}

}  // namespace

bool allowedCapability(std::string_view s) {
  return std::ranges::find(worker_capabilities(), s) != worker_capabilities().end();
}

http::Response Server::registerWorker(const http::Request& r) const {
  // The token is checked before the body is even looked at.
  if (!constantTimeEqual(r.headers.get("X-Enrollment-Token"), cfg_.EnrollmentToken)) {
    return http::errorResponse(401, "invalid enrollment token");
  }

  RegisterRequest req;
  if (!http::decodeJSON(r, register_request_fields(&req))) {
    return http::errorResponse(400, "invalid request");
  }

  // Zero passes for cores, memory and VRAM; only negative values are refused. An empty capability
  // list is refused too.
  if (is_blank(req.name) || req.name.size() > kMaxWorkerNameBytes ||
      req.gpu_vendor.size() > kMaxGPUVendorBytes || req.gpu_model.size() > kMaxGPUModelBytes ||
      req.gpu_driver.size() > kMaxGPUDriverBytes ||
      req.cuda_version.size() > kMaxCUDAVersionBytes || req.capabilities.empty() ||
      req.capabilities.size() > kMaxCapabilities || req.cpu_cores < 0 ||
      req.cpu_cores > kMaxCPUCores || req.memory_bytes < 0 || req.gpu_vram_bytes < 0 ||
      !db::text_storable(req.name) || !db::text_storable(req.gpu_vendor) ||
      !db::text_storable(req.gpu_model) || !db::text_storable(req.gpu_driver) ||
      !db::text_storable(req.cuda_version)) {
    return http::errorResponse(400, "invalid worker information");
  }

  std::unordered_set<std::string> seen;
  for (const std::string& c : req.capabilities) {
    // insert().second is false for a name already seen, so a list that repeats a capability is
    // refused before anything is written.
    if (!allowedCapability(c) || !seen.insert(c).second) {
      return http::errorResponse(400, "invalid capabilities");
    }
  }

  std::string token;
  if (!newWorkerToken(&token)) return http::errorResponse(500, "token generation failed");

  db::Transaction tx = pool_->begin(r.queuedAt);
  if (!tx.ok()) return http::errorResponse(500, "database error");

  db::Result ins = tx.exec(
      kInsertWorker, {req.name, tokenHash(token), req.cpu_cores, req.memory_bytes, req.gpu_vendor,
                      req.gpu_model, req.gpu_vram_bytes, req.gpu_driver, req.cuda_version});
  if (!ins.ok() || ins.rows() != 1 || ins.is_null(0, 0)) {
    return http::errorResponse(500, "worker registration failed");
  }
  std::string workerID(ins.get(0, 0));

  for (const std::string& c : req.capabilities) {
    // Returning here skips commit(), so the worker row inserted above is not kept without its full
    // capability list.
    if (!tx.exec(kInsertCapability, {workerID, c}).ok()) {
      return http::errorResponse(500, "capability registration failed");
    }
  }

  // The token is handed out only after the commit succeeds, so a 201 reply stands for a stored
  // worker.
  if (!tx.commit().ok()) return http::errorResponse(500, "registration commit failed");

  Registration reply{"registered", std::move(token), std::move(workerID)};
  std::string doc;
  json::Writer w(&doc);
  json::write_record(w, registration_fields(&reply));
  return http::jsonResponse(201, http::RawJSON{doc});
}

http::Response Server::heartbeat(const http::Request& r) const {
  db::Result res = pool_->exec(kHeartbeat, {r.clientId()});
  // No matching row means zero affected rows, which is answered as a failure although the
  // statement itself ran.
  if (!res.ok() || res.affected() != 1) return http::errorResponse(500, "heartbeat failed");
  return http::jsonResponse(200, http::JSONMap().str("status", "online"));
}

}  // namespace vorn::coordinator
