#include "task.h"

#include <optional>

#include "gpu_runner.h"
#include "json_io.h"
#include "vorn/numbers.h"
#include "vorn/text.h"
#include "vorn/worker_api.h"
#include "vorn/workload_kinds.h"

namespace vorn::worker {
namespace {

// The members of the claim reply that the worker reads, in its Task's order
// (which decides the member a "missing field" error names). payload_hash and
// lease_expires_at are not read: the worker neither checks the payload against
// its hash nor trusts the coordinator's clock.
constexpr std::string_view kTaskReads[] = {
    "task_id", "kind", "payload", "lease_token", "attempt", "required_device", "lease_seconds"};

}  // namespace

Result<Task> decode_task(std::string_view body) {
  json::Document doc;
  if (Status parsed = parse_worker_json(body, &doc); !parsed) return parsed.error();
  ClaimedTask claimed;
  // The id goes into request paths and onto the terminal.
  const StringCheck uuid_id = [](std::string_view name,
                                 const std::string& value) -> std::optional<std::string> {
    if (name != "task_id" || is_uuid(value)) return std::nullopt;
    return "invalid value: expected a UUID for field `task_id`";
  };
  if (Status decoded =
          decode_worker_record(doc, claimed_task_fields(&claimed), kTaskReads, "Task", uuid_id);
      !decoded) {
    return decoded.error();
  }
  return Task{
      std::move(claimed.task_id),     std::move(claimed.kind), std::move(claimed.payload),
      std::move(claimed.lease_token), claimed.attempt,         std::move(claimed.required_device),
      claimed.lease_seconds};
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

Result<std::string> execute_task(const Task& task, const std::string& gpu_worker, GpuGate* gpus) {
  const WorkloadKind* kind = find_workload_kind(task.kind);
  if (kind == nullptr) return Error("Unsupported workload");
  json::Document payload;
  // The payload was read once as part of the claim reply; a fresh read of
  // its own text cannot fail, but stay safe if it ever does.
  if (Status parsed = parse_worker_json(task.payload, &payload); !parsed) return parsed.error();
  WorkerDevices devices;
  devices.gpu_vector_add = [&gpu_worker, gpus](
                               std::span<const float> a, std::span<const float> b,
                               std::vector<float>* sums) -> std::optional<RunFailure> {
    // Held until the runner has ended, however it ends.
    struct Borrowed {
      GpuGate* gate;
      ~Borrowed() {
        if (gate != nullptr) gate->release();
      }
    };
    if (gpus != nullptr) gpus->acquire();
    const Borrowed borrowed{gpus};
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
