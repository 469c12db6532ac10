#include "task.h"

#include <cmath>
#include <optional>

#include "gpu_runner.h"
#include "json_io.h"
#include "vorn/json_writer.h"
#include "vorn/numbers.h"
#include "vorn/sha256.h"
#include "vorn/text.h"
#include "vorn/workload.h"

namespace vorn::worker {
namespace {

enum FieldIndex { kTaskId, kKind, kPayload, kLeaseToken, kAttempt, kRequiredDevice, kLeaseSeconds };
constexpr std::string_view kFieldNames[] = {
    "task_id", "kind", "payload", "lease_token", "attempt", "required_device", "lease_seconds"};

int field_index(std::string_view key) {
  for (int i = 0; i < 7; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return -1;
}

// The member `key` of the payload: exact key only, the last of repeated keys;
// nullopt when the payload is no object or lacks the key.
std::optional<json::Value> member(const json::Document& doc, std::string_view key) {
  json::Value root = doc.root();
  if (!root.is_object()) return std::nullopt;
  return root.find(key);
}

Result<std::string> run_sha256(const json::Document& payload) {
  std::optional<json::Value> input = member(payload, "input");
  if (!input || !input->is_string()) return Error("Invalid SHA input");
  std::optional<json::Value> iterations = member(payload, "iterations");
  std::optional<uint64_t> n;
  if (iterations && iterations->is_number()) n = parse_uint64(iterations->number_text());
  if (!n) return Error("Invalid iterations");
  if (*n < static_cast<uint64_t>(kMinIterations) || *n > static_cast<uint64_t>(kMaxIterations)) {
    return Error("Invalid SHA workload size");
  }
  std::string out;
  json::append_string(out, compute_sha256_batch(input->string_value(), *n),
                      json::Escaping::kStandard);
  return out;
}

// A missing member reads as the wrong type.
Result<std::vector<float>> read_member_floats(const json::Document& payload, std::string_view key) {
  std::optional<json::Value> value = member(payload, key);
  if (!value) return Error("Expected float array");
  return read_float_array(*value);
}

Result<std::string> run_vector_add(const json::Document& payload, const Task& task,
                                   const std::string& gpu_worker) {
  Result<std::vector<float>> a = read_member_floats(payload, "a");
  if (!a) return a.error();
  Result<std::vector<float>> b = read_member_floats(payload, "b");
  if (!b) return b.error();

  const size_t n = a->size();
  if (n == 0 || n > kMaxVectorLength || b->size() != n) return Error("Invalid vector dimensions");

  if (task.required_device == "gpu") {
    Result<std::vector<float>> sums = run_gpu_vector_add(gpu_worker, *a, *b);
    if (!sums) return sums.error();
    return vector_result_json(*sums);
  }
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = (*a)[i] + (*b)[i];
    if (!std::isfinite(out[i])) return Error("Non-finite vector result");
  }
  return vector_result_json(out);
}

}  // namespace

Result<Task> decode_task(std::string_view body) {
  json::Document doc;
  if (Status parsed = parse_worker_json(body, &doc); !parsed) return parsed.error();
  json::Value root = doc.root();
  if (!root.is_object()) return not_a_struct(root, "Task");

  Task task;
  bool seen[7] = {};
  for (json::Member m : root.members()) {
    int index = field_index(m.key);
    if (index < 0) continue;
    if (seen[index]) return duplicate_field(doc, m);
    seen[index] = true;
    const json::Value& v = m.value;
    switch (index) {
      case kPayload:
        task.payload = std::string(v.raw());
        break;
      case kAttempt: {
        if (!v.is_number()) return wrong_field_type(doc, m, "u32");
        std::optional<uint32_t> n = parse_uint32(v.number_text());
        if (!n) {
          return at_member(doc, m,
                           "invalid value: " + std::string(v.number_text()) +
                               ", expected u32 for field `attempt`");
        }
        task.attempt = *n;
        break;
      }
      case kLeaseSeconds: {
        if (!v.is_number()) return wrong_field_type(doc, m, "u64");
        std::optional<uint64_t> n = parse_uint64(v.number_text());
        if (!n) {
          return at_member(doc, m,
                           "invalid value: " + std::string(v.number_text()) +
                               ", expected u64 for field `lease_seconds`");
        }
        task.lease_seconds = *n;
        break;
      }
      default: {
        if (!v.is_string()) return wrong_field_type(doc, m, "a string");
        std::string text(v.string_value());
        // The id goes into request paths and onto the terminal.
        if (index == kTaskId && !is_uuid(text)) {
          return at_member(doc, m, "invalid value: expected a UUID for field `task_id`");
        }
        if (index == kTaskId) task.task_id = std::move(text);
        if (index == kKind) task.kind = std::move(text);
        if (index == kLeaseToken) task.lease_token = std::move(text);
        if (index == kRequiredDevice) task.required_device = std::move(text);
      }
    }
  }
  for (int i = 0; i < 7; ++i) {
    if (!seen[i]) return Error("missing field `" + std::string(kFieldNames[i]) + "`");
  }
  return task;
}

Result<std::vector<float>> read_float_array(const json::Value& value) {
  if (!value.is_array()) return Error("Expected float array");
  std::vector<float> out;
  out.reserve(value.size());
  for (json::Value element : value.elements()) {
    if (!element.is_number()) return Error("Invalid float");
    std::optional<float> f = read_float32_via_double(element.number_text());
    // The reader already refused numbers beyond the double range.
    if (!f || std::isinf(*f)) return Error("Non-finite float");
    out.push_back(*f);
  }
  return out;
}

std::string vector_result_json(const std::vector<float>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_result_number(out, static_cast<double>(values[i]));
  }
  out.push_back(']');
  return out;
}

Result<std::string> execute_task(const Task& task, const std::string& gpu_worker) {
  const bool sha = task.kind == kKindSha256Batch;
  if (!sha && task.kind != kKindVectorAddF32) return Error("Unsupported workload");
  json::Document payload;
  // The payload was read once as part of the claim reply; a fresh read of
  // its own text cannot fail, but stay safe if it ever does.
  if (Status parsed = parse_worker_json(task.payload, &payload); !parsed) return parsed.error();
  return sha ? run_sha256(payload) : run_vector_add(payload, task, gpu_worker);
}

}  // namespace vorn::worker
