/*
 * The registry of workload kinds, and the number-array helpers for their payloads and results.
 * workload_kinds is the one list: lookup by name and the worker capabilities are both derived from
 * it, so a kind added there reaches them without further changes.
 */
#include "vorn/workload_kinds.h"

#include <cmath>

#include "vorn/numbers.h"
#include "vorn/workload.h"

namespace vorn {

// Each defined in its own file under kinds/.
const WorkloadKind& sha256_batch_kind();
const WorkloadKind& vector_add_f32_kind();

std::span<const WorkloadKind* const> workload_kinds() {
  // Built on the first call, so the kind functions do not run during static initialization.
  static const WorkloadKind* const kKinds[] = {
      &sha256_batch_kind(),
      &vector_add_f32_kind(),
  };
  return kKinds;
}

const WorkloadKind* find_workload_kind(std::string_view name) {
  for (const WorkloadKind* kind : workload_kinds()) {
    if (kind->name == name) return kind;
  }
  return nullptr;
}

std::span<const std::string_view> worker_capabilities() {
  static const std::vector<std::string_view> kAll = [] {
    // Devices and kinds share one flat list, the form in which ClaimWaiters::canTake searches a
    // claimant's capabilities for both.
    std::vector<std::string_view> all = {kDeviceCpu, kDeviceGpu};
    for (const WorkloadKind* kind : workload_kinds()) all.push_back(kind->name);
    return all;
  }();
  return kAll;
}

std::optional<json::Value> payload_member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  return payload.find(key);
}

// On nullopt the reason is in *failure, which must not be null; an empty array is valid and gives
// an empty vector.
std::optional<std::vector<float>> read_float_array(const json::Value& value, RunFailure* failure) {
  if (!value.is_array()) {
    *failure = {"Expected float array", {}};
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(value.size());
  for (json::Value element : value.elements()) {
    if (!element.is_number()) {
      *failure = {"Invalid float", {}};
      return std::nullopt;
    }
    // A number such as 1e39 fits a double but exceeds the largest finite float, about 3.4e38,
    // hence the test for infinity after the conversion.
    std::optional<float> f = read_float32_via_double(element.number_text());
    // The worker's reader already refused numbers beyond the double range.
    if (!f || std::isinf(*f)) {
      *failure = {"Non-finite float", {}};
      return std::nullopt;
    }
    out.push_back(*f);
  }
  return out;
}

std::string vector_result_json(std::span<const float> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_result_number(out, static_cast<double>(values[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace vorn
