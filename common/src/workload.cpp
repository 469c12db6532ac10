#include "vorn/workload.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vorn/json.h"
#include "vorn/numbers.h"
#include "vorn/sha256.h"

namespace vorn {
namespace {

// A payload may carry members beyond the kind's own; they are kept, not refused.
// The kind's own keys must each be written one way only: the worker reads the
// exact lower-case key, so "ITERATIONS" beside "iterations" would let the
// bounds checked here differ from the work done there.
constexpr json::DecodeOptions kPayloadOptions{.allow_unknown = true,
                                              .refuse_folded_collisions = true};

bool valid_device(std::string_view d) {
  return d == kDeviceCpu || d == kDeviceGpu || d == kDeviceEither;
}

bool validate_sha256_payload(const json::Value& payload) {
  std::optional<std::string> input;
  int64_t iterations = 0;
  const json::Field fields[] = {json::field("input", &input),
                                json::field("iterations", &iterations)};
  if (!json::decode_record(payload, fields, kPayloadOptions).ok()) return false;
  if (!input || input->size() > kMaxShaInputBytes) return false;
  if (input->find('\0') != std::string::npos) return false;
  return iterations >= kMinIterations && iterations <= kMaxIterations;
}

bool validate_vector_payload(const json::Value& payload) {
  std::vector<std::optional<float>> a, b;
  const json::Field fields[] = {json::field("a", &a), json::field("b", &b)};
  if (!json::decode_record(payload, fields, kPayloadOptions).ok()) return false;
  if (a.empty() || a.size() != b.size() || a.size() > kMaxVectorLength) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i] || !b[i]) return false;
    float sum = *a[i] + *b[i];
    if (std::isinf(sum)) return false;
  }
  return true;
}

bool verify_sha256(std::string_view payload, const json::Value& v) {
  std::string input;
  int64_t iterations = 0;
  const json::Field fields[] = {json::field("input", &input),
                                json::field("iterations", &iterations)};
  if (!json::decode_record(payload, fields, kPayloadOptions).ok()) return false;
  if (!v.is_string()) return false;  // null would decode to "", which never matches
  char digest[64];
  sha256_chain_hex(input, iterations > 0 ? static_cast<uint64_t>(iterations) : 0, digest);
  return v.string_value() == std::string_view(digest, 64);
}

bool verify_vector(std::string_view payload, const json::Value& r) {
  std::vector<float> a, b;
  const json::Field fields[] = {json::field("a", &a), json::field("b", &b)};
  if (!json::decode_record(payload, fields, kPayloadOptions).ok()) return false;
  if (!r.is_array() && !r.is_null()) return false;
  size_t n = a.size();
  if (n == 0 || b.size() != n || r.size() != n) return false;
  size_t i = 0;
  for (const json::Value& e : r.elements()) {
    if (!e.is_number()) return false;  // null, or another type
    std::optional<float> got = read_float32_nearest(e.number_text());
    if (!got) return false;
    double s = static_cast<double>(a[i] + b[i]);
    double tolerance = 0.0001 * std::max(1.0, std::fabs(s));
    if (std::isinf(s) || std::fabs(static_cast<double>(*got) - s) > tolerance) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::array<json::Field, 7> create_task_fields(CreateTaskRequest* r) {
  return {json::field("kind", &r->kind),
          json::field("required_device", &r->required_device),
          json::raw_field("payload", &r->payload),
          json::field("priority", &r->priority),
          json::field("max_attempts", &r->max_attempts),
          json::field("target_worker_id", &r->target_worker_id),
          json::field("idempotency_key", &r->idempotency_key)};
}

bool validateTask(CreateTaskRequest* req) {
  json::Document doc;
  return doc.Parse(req->payload).ok() && validateTask(req, doc.root());
}

bool validateTask(CreateTaskRequest* req, const json::Value& payload) {
  if (req->max_attempts == 0) req->max_attempts = kDefaultMaxAttempts;
  if (req->max_attempts < 1 || req->max_attempts > kMaxMaxAttempts) return false;
  if (req->priority < kMinPriority || req->priority > kMaxPriority) return false;
  if (req->kind == kKindSha256Batch) {
    if (!validate_sha256_payload(payload)) return false;
    if (req->required_device.empty()) req->required_device = kDeviceCpu;
    if (req->required_device == kDeviceGpu) return false;
  } else if (req->kind == kKindVectorAddF32) {
    if (!validate_vector_payload(payload)) return false;
    if (req->required_device.empty()) req->required_device = kDeviceGpu;
  } else {
    return false;
  }
  return valid_device(req->required_device);
}

bool verifyResult(std::string_view kind, std::string_view payload, std::string_view result) {
  json::Document doc;
  return doc.Parse(result).ok() && verifyResult(kind, payload, doc.root());
}

bool verifyResult(std::string_view kind, std::string_view payload, const json::Value& result) {
  if (kind == kKindSha256Batch) return verify_sha256(payload, result);
  if (kind == kKindVectorAddF32) return verify_vector(payload, result);
  return false;
}

}  // namespace vorn
