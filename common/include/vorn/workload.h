// Task creation's checks with their defaults, and the coordinator's
// recomputation of submitted results, over the kinds of workload_kinds.h. The
// chain itself is in sha256.h, the canonical form in canonical_json.h, number
// rules in numbers.h.
//
// All functions are plain functions of their arguments: thread-safe, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/json.h"
#include "vorn/json_record.h"

namespace vorn {

// The devices a task may require; a worker announces the first two as
// capabilities when it has them.
inline constexpr std::string_view kDeviceCpu = "cpu";
inline constexpr std::string_view kDeviceGpu = "gpu";
inline constexpr std::string_view kDeviceEither = "either";

inline constexpr size_t kMaxShaInputBytes = 4096;
inline constexpr int64_t kMinIterations = 1;
inline constexpr int64_t kMaxIterations = 1000000;
inline constexpr size_t kMaxVectorLength = 100000;
inline constexpr int64_t kDefaultMaxAttempts = 3;
inline constexpr int64_t kMinPriority = -100;
inline constexpr int64_t kMaxPriority = 100;
inline constexpr int64_t kMaxMaxAttempts = 10;

// The body of "POST /v1/tasks", members in the record's order.
struct CreateTaskRequest {
  std::string kind;
  std::string required_device;
  std::string payload;  // raw JSON text of the member; empty when absent, "null" when null
  int64_t priority = 0;
  int64_t max_attempts = 0;
  std::optional<std::string> target_worker_id;
  std::optional<std::string> idempotency_key;
};

// Field table for decoding a CreateTaskRequest with json::decode_record
// (unknown members refused, the default).
std::array<json::Field, 7> create_task_fields(CreateTaskRequest* req);

// Checks kind, required_device, payload, priority and max_attempts and writes
// the defaults into `*req` (max_attempts 0 -> 3; empty required_device -> the
// kind's default device). The kind must be one of the registry's, the payload
// valid under its rules and the device one of its devices.
// A payload that writes one of its kind's keys in two ways that match it
// ("iterations" and "ITERATIONS") is invalid; a key repeated exactly is not
// (its last value counts, as in the canonical form).
// Returns true when the request is valid. On false, `*req` may hold some of
// the defaults, and `*detail` (when given) names the field and the rule it
// broke, e.g. "iterations must be between 1 and 1000000". Does not look at
// target_worker_id or idempotency_key.
[[nodiscard]] bool validateTask(CreateTaskRequest* req, std::string* detail = nullptr);

// As above, for a payload the caller has already parsed from req->payload (the
// coordinator keeps it for the canonical form, so the text is read once).
[[nodiscard]] bool validateTask(CreateTaskRequest* req, const json::Value& payload,
                                std::string* detail = nullptr);

// The refusal of a payload member that json::decode_record gave, as
// "<member> must be <expected>" ("payload must be an object" when the payload
// is no object); for the kinds' payload rules.
std::string payload_decode_detail(const json::DecodeResult& r, std::string_view expected);

// Recomputes a result from the stored payload (JSON text) and the submitted
// result (JSON text). True when accepted; false for every refusal and every
// failure (unknown kind, undecodable payload or result, wrong digest, wrong
// lengths, null element, infinite sum, difference above tolerance: the kind's
// result rules).
bool verifyResult(std::string_view kind, std::string_view payload, std::string_view result);

// As above, for a result the caller has already parsed (the coordinator keeps
// it for hashing, so the text is read once).
bool verifyResult(std::string_view kind, std::string_view payload, const json::Value& result);

}  // namespace vorn
