#include "task.h"

#include <optional>

#include "gpu_runner.h"
#include "json_io.h"
#include "vorn/numbers.h"
#include "vorn/text.h"
#include "vorn/workload_kinds.h"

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
  RunFailure failure;
  std::optional<std::vector<float>> floats = vorn::read_float_array(value, &failure);
  if (!floats) return Error(std::move(failure.message));
  return std::move(*floats);
}

std::string vector_result_json(const std::vector<float>& values) {
  return vorn::vector_result_json(values);
}

Result<std::string> execute_task(const Task& task, const std::string& gpu_worker) {
  const WorkloadKind* kind = find_workload_kind(task.kind);
  if (kind == nullptr) return Error("Unsupported workload");
  json::Document payload;
  // The payload was read once as part of the claim reply; a fresh read of
  // its own text cannot fail, but stay safe if it ever does.
  if (Status parsed = parse_worker_json(task.payload, &payload); !parsed) return parsed.error();
  WorkerDevices devices;
  devices.gpu_vector_add = [&gpu_worker](std::span<const float> a, std::span<const float> b,
                                         std::vector<float>* sums) -> std::optional<RunFailure> {
    Result<std::vector<float>> out = run_gpu_vector_add(gpu_worker, a, b);
    if (!out) return RunFailure{out.error().message, out.error().causes};
    *sums = std::move(*out);
    return std::nullopt;
  };
  RunOutcome run = kind->run(payload.root(), task.required_device, devices);
  if (run.failure) return Error(std::move(run.failure->message), std::move(run.failure->causes));
  return std::move(run.result);
}

}  // namespace vorn::worker
