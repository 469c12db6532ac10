// The registry of workload kinds: everything the coordinator, the worker and
// the metrics know about a kind, looked up by its name. Adding a kind means one
// file under common/src/kinds/ and one line in the registry
// (common/src/workload_kinds.cpp), plus the places a user sees the name: the
// schema's capability CHECK with its migration, and the console.
//
// The registry is fixed at compile time; every function here is thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json.h"
#include "vorn/json_record.h"

namespace vorn {

// A failure of a worker's run: a fixed message, and the causes a device gave.
struct RunFailure {
  std::string message;
  std::vector<std::string> causes;
};

// A worker's run of a task: the result as compact JSON text, or the failure.
struct RunOutcome {
  std::string result;
  std::optional<RunFailure> failure;
};

// What a worker lends a kind's run beyond the calling thread's CPU.
struct WorkerDevices {
  // Adds a and b element-wise on the GPU runner: fills `sums` and returns
  // nullopt, or returns the runner's failure.
  std::function<std::optional<RunFailure>(std::span<const float> a, std::span<const float> b,
                                          std::vector<float>* sums)>
      gpu_vector_add;
};

struct WorkloadKind {
  // The task's `kind` and the worker capability of the same name.
  std::string_view name;
  // Written into an empty `required_device` at creation.
  std::string_view default_device;
  // The `required_device` values a task of this kind may carry.
  std::span<const std::string_view> devices;
  // Creation rules on the coordinator's reading of the payload: true when
  // valid; on false, `*detail` names the member and the rule it broke.
  bool (*payload_valid)(const json::Value& payload, std::string* detail);
  // The coordinator's recomputation: the stored payload's text and the
  // submitted result; true when accepted, false for every refusal and failure.
  bool (*result_valid)(std::string_view payload, const json::Value& result);
  // The worker's run on its own reading of the payload. Never prints.
  RunOutcome (*run)(const json::Value& payload, std::string_view required_device,
                    const WorkerDevices& devices);
};

// Every kind, in the order the worker announces them and the metrics list them.
std::span<const WorkloadKind* const> workload_kinds();

// The kind named exactly `name` (case-sensitive), or nullptr.
const WorkloadKind* find_workload_kind(std::string_view name);

// Every capability a worker may announce: the devices "cpu" and "gpu", then
// each kind's name.
std::span<const std::string_view> worker_capabilities();

// Readings of a payload that the kinds share.
//
// The coordinator reads a payload with json::decode_record under these options:
// members beyond the kind's own are kept, not refused; the kind's own keys must
// each be written one way only, because the worker reads the exact lower-case
// key, and "ITERATIONS" beside "iterations" would let the bounds checked at
// creation differ from the work done there.
inline constexpr json::DecodeOptions kPayloadDecodeOptions{.allow_unknown = true,
                                                           .refuse_folded_collisions = true};

// The worker's reading of a payload member: the exact key only, the last of
// repeated keys; nullopt when the payload is no object or lacks the key.
std::optional<json::Value> payload_member(const json::Value& payload, std::string_view key);

// The worker's reading of a JSON array of numbers as floats (each number as the
// nearest double, then the nearest float). Failures: "Expected float array",
// "Invalid float", "Non-finite float".
std::optional<std::vector<float>> read_float_array(const json::Value& value, RunFailure* failure);

// The JSON array text of `values` in the worker's result number form.
std::string vector_result_json(std::span<const float> values);

}  // namespace vorn
