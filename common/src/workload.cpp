/*
 * Checks tasks before they are stored and results against their task, with the rules of each kind
 * left to its WorkloadKind entry. A request is decoded through create_task_fields, then
 * validateTask checks its limits, kind, payload and device in that order, filling in defaults as
 * it goes. The first failure ends the check and its text goes to the detail. Both validateTask and
 * verifyResult have an overload that parses the JSON text first and then calls the one taking a
 * parsed value.
 */
#include "vorn/workload.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "vorn/json.h"
#include "vorn/workload_kinds.h"

namespace vorn {

std::array<json::Field, 7> create_task_fields(CreateTaskRequest* r) {
  return {json::field("kind", &r->kind),
          json::field("required_device", &r->required_device),
          json::raw_field("payload", &r->payload),
          json::field("priority", &r->priority),
          json::field("max_attempts", &r->max_attempts),
          json::field("target_worker_id", &r->target_worker_id),
          json::field("idempotency_key", &r->idempotency_key)};
}

namespace {

// Gives false so that a check can refuse and return in one statement. The detail pointer may be
// null when the caller wants only the verdict.
bool refuse(std::string* detail, std::string text) {
  if (detail) *detail = std::move(text);
  return false;
}

// "a, b or c"
std::string listOf(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// The expected text is used only for a member with a bad value; the other two errors have fixed
// wording.
std::string payload_decode_detail(const json::DecodeResult& r, std::string_view expected) {
  if (r.error == json::DecodeError::kNotObject) return "payload must be an object";
  if (r.error == json::DecodeError::kAmbiguousMember) {
    return std::string(r.member) + " must be written in one letter case only";
  }
  return std::string(r.member) + " must be " + std::string(expected);
}

bool validateTask(CreateTaskRequest* req, std::string* detail) {
  json::Document doc;
  if (!doc.Parse(req->payload).ok()) {
    return refuse(detail, req->payload.empty() ? "payload is required" : "payload must be JSON");
  }
  return validateTask(req, doc.root(), detail);
}

// The payload value must be the parsed form of req->payload, whose text is still tested for being
// empty. The request may already hold a default for max_attempts when a later check refuses it.
bool validateTask(CreateTaskRequest* req, const json::Value& payload, std::string* detail) {
  if (req->payload.empty() || payload.is_null()) return refuse(detail, "payload is required");
  if (req->max_attempts == 0) req->max_attempts = kDefaultMaxAttempts;
  if (req->max_attempts < 1 || req->max_attempts > kMaxMaxAttempts) {
    return refuse(detail, "max_attempts must be between 1 and " + std::to_string(kMaxMaxAttempts));
  }
  if (req->priority < kMinPriority || req->priority > kMaxPriority) {
    return refuse(detail, "priority must be between " + std::to_string(kMinPriority) + " and " +
                              std::to_string(kMaxPriority));
  }
  const WorkloadKind* kind = find_workload_kind(req->kind);
  if (kind == nullptr) {
    std::vector<std::string_view> names;
    for (const WorkloadKind* k : workload_kinds()) names.push_back(k->name);
    return refuse(detail, "kind must be " + listOf(names));
  }
  // A local string, so that the kind gets a valid pointer even when detail is null.
  std::string payloadDetail;
  if (!kind->payload_valid(payload, &payloadDetail)) return refuse(detail, payloadDetail);
  // The default is filled in before the device check, so it too must be among the kind's devices.
  if (req->required_device.empty()) req->required_device = kind->default_device;
  if (std::ranges::find(kind->devices, req->required_device) == kind->devices.end()) {
    return refuse(detail, "required_device must be " + listOf(kind->devices) + " for " +
                              std::string(kind->name));
  }
  return true;
}

bool verifyResult(std::string_view kind, std::string_view payload, std::string_view result) {
  json::Document doc;
  return doc.Parse(result).ok() && verifyResult(kind, payload, doc.root());
}

bool verifyResult(std::string_view kind, std::string_view payload, const json::Value& result) {
  const WorkloadKind* k = find_workload_kind(kind);
  // An unknown kind makes every result invalid.
  return k != nullptr && k->result_valid(payload, result);
}

}  // namespace vorn
