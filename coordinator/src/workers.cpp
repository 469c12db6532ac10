// Worker enrolment and heartbeats.
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "auth.h"
#include "jsonio.h"
#include "server.h"

namespace vorn::coordinator {

namespace {

// Setting last_heartbeat_at at once lets a new worker claim tasks for its first two minutes before
// it has sent a heartbeat. The token column receives only the hash.
constexpr db::Statement kInsertWorker{
    "insert_worker",
    "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
    "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
    "VALUES ($1, $2, 'online', $3, $4, $5, $6, $7, $8, $9, NOW()) "
    "RETURNING id::text"};

// A claim compares these rows with both the task's type and its required device, so a worker needs
// a row for each, unless the device is "either".
constexpr db::Statement kInsertCapability{
    "insert_worker_capability",
    "INSERT INTO worker_capabilities (worker_id, capability, version) "
    "VALUES ($1::uuid, $2, '1')"};

// last_heartbeat_at is the column the claim check reads; the status text plays no part there.
constexpr db::Statement kHeartbeat{
    "heartbeat",
    "UPDATE workers SET status = 'online', last_heartbeat_at = NOW(), updated_at = NOW() "
    "WHERE id = $1::uuid"};

// The numbers start at 0, which passes the range checks in registerWorker, while an empty Name or
// an empty Capabilities is refused.
struct RegisterRequest {
  std::string Name;
  std::vector<std::string> Capabilities;
  int64_t CPUCores = 0;
  int64_t MemoryBytes = 0;
  std::string GPUVendor;
  std::string GPUModel;
  int64_t GPUVRAM = 0;
  std::string GPUDriver;
  std::string CUDAVersion;
};

// Decodes one UTF-8 code point at s[i], advancing i; invalid bytes count as
// one non-space character (the body decoder has already replaced them).
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE3 shifted right by 4 is 0xE, so three bytes. A byte that
  // fits no pattern is taken alone.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is also read as one byte, so the loop below stays
  // inside the view.
  if (i + len > s.size()) len = 1;
  // The mask drops the length marker, then each further byte adds six bits. E3 80 80 gives 3, then
  // 0xC0, then 0x3000, the ideographic space.
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode White_Space, the set that trimming removes.
bool isSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A; the zero-width space U+200B does not have the White_Space
      // property and counts as visible text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An empty string is blank too. The loop has no step of its own because nextCodePoint moves i on
// by at least one byte.
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!isSpace(nextCodePoint(s, i))) return false;
  }
  return true;
}

// 32 bytes from the OS random source as unpadded URL-safe Base64 (43 chars).
bool newWorkerToken(std::string* token) {
  unsigned char raw[32];
  // A failure returns before *token is touched.
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : raw) {
    // Old bits are never cleared; they move up and out of the 32-bit value. At most 12 bits are
    // pending at a time, and the mask below picks the six that are needed.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // 256 bits make 42 full characters with 4 bits left over; these are shifted up by two to form
  // the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  *token = std::move(out);
  return true;
}

}  // namespace

// Checks the enrolment token and the request, then stores the worker and its capabilities in one
// transaction. The plain worker token appears only in the reply, since the database gets its hash,
// so a worker that loses it cannot read it back from there.
http::Response Server::registerWorker(const http::Request& r) const {
  // The token is checked before the body is even looked at.
  if (!constantTimeEqual(r.headers.get("X-Enrollment-Token"), cfg.EnrollmentToken)) {
    return errorResponse(401, "invalid enrollment token");
  }

  RegisterRequest req;
  if (!decodeJSON(
          r,
          {json::field("name", &req.Name), json::field("capabilities", &req.Capabilities),
           json::field("cpu_cores", &req.CPUCores), json::field("memory_bytes", &req.MemoryBytes),
           json::field("gpu_vendor", &req.GPUVendor), json::field("gpu_model", &req.GPUModel),
           json::field("gpu_vram_bytes", &req.GPUVRAM), json::field("gpu_driver", &req.GPUDriver),
           json::field("cuda_version", &req.CUDAVersion)})) {
    return errorResponse(400, "invalid request");
  }

  // The text limits count bytes, not characters: a name made of two-byte letters may have 75 of
  // them. Zero is accepted for cores and both memory sizes.
  if (blank(req.Name) || req.Name.size() > 150 || req.GPUVendor.size() > 100 ||
      req.GPUModel.size() > 150 || req.GPUDriver.size() > 100 || req.CUDAVersion.size() > 100 ||
      req.Capabilities.empty() || req.Capabilities.size() > 10 || req.CPUCores < 0 ||
      req.CPUCores > 4096 || req.MemoryBytes < 0 || req.GPUVRAM < 0) {
    return errorResponse(400, "invalid worker information");
  }

  std::unordered_set<std::string> seen;
  for (const std::string& c : req.Capabilities) {
    // insert().second is false for a value already seen, so a repeated capability refuses the
    // whole request instead of being dropped.
    if (!allowedCapability(c) || !seen.insert(c).second) {
      return errorResponse(400, "invalid capabilities");
    }
  }

  std::string token;
  if (!newWorkerToken(&token)) return errorResponse(500, "token generation failed");

  db::Transaction tx = db->begin();
  if (!tx.ok()) return errorResponse(500, "database error");

  db::Result ins = tx.exec(
      kInsertWorker, {req.Name, tokenHash(token), req.CPUCores, req.MemoryBytes, req.GPUVendor,
                      req.GPUModel, req.GPUVRAM, req.GPUDriver, req.CUDAVersion});
  if (!ins.ok() || ins.rows() != 1 || ins.is_null(0, 0)) {
    return errorResponse(500, "worker registration failed");
  }
  std::string workerID(ins.get(0, 0));

  for (const std::string& c : req.Capabilities) {
    // One failed insert abandons the transaction, worker row included, so no worker is left with
    // only part of its capabilities.
    if (!tx.exec(kInsertCapability, {workerID, c}).ok()) {
      return errorResponse(500, "capability registration failed");
    }
  }

  if (!tx.commit().ok()) return errorResponse(500, "registration commit failed");

  return jsonResponse(
      201, JSONMap().str("status", "registered").str("token", token).str("worker_id", workerID));
}

http::Response Server::heartbeat(const http::Request& r) const {
  db::Result res = db->exec(kHeartbeat, {r.workerId()});
  // No affected row means the worker's id has no row; that gets the same 500 as a failed
  // statement.
  if (!res.ok() || res.affected() != 1) return errorResponse(500, "heartbeat failed");
  return jsonResponse(200, JSONMap().str("status", "online"));
}

}  // namespace vorn::coordinator
