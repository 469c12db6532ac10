// "vector_add_f32": element-wise addition of two single-precision vectors, on
// the CPU or, when the task requires exactly "gpu", on the worker's GPU runner.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "vorn/numbers.h"
#include "vorn/workload.h"
#include "vorn/workload_kinds.h"

namespace vorn {
namespace {

constexpr std::string_view kDevices[] = {kDeviceCpu, kDeviceGpu, kDeviceEither};

bool refuse(std::string* detail, std::string text) {
  *detail = std::move(text);
  return false;
}

bool payload_valid(const json::Value& payload, std::string* detail) {
  // Optional elements let a null inside an array survive decoding, so that the loop below can name
  // its index.
  std::vector<std::optional<float>> a, b;
  const json::Field fields[] = {json::field("a", &a), json::field("b", &b)};
  if (json::DecodeResult r = json::decode_record(payload, fields, kPayloadDecodeOptions); !r.ok()) {
    return refuse(detail,
                  payload_decode_detail(r, r.error == json::DecodeError::kOutOfRange
                                               ? "an array of numbers within single precision"
                                               : "an array of numbers"));
  }
  if (a.empty()) return refuse(detail, "a must not be empty");
  if (a.size() != b.size()) return refuse(detail, "a and b must have the same length");
  // The lengths are already known to be equal, so this one limit bounds b as well.
  if (a.size() > kMaxVectorLength) {
    return refuse(detail, "a must have at most " + std::to_string(kMaxVectorLength) + " elements");
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // When both elements are null at the same index, the message names a.
    if (!a[i] || !b[i]) {
      return refuse(detail, std::string(!a[i] ? "a" : "b") + "[" + std::to_string(i) +
                                "] must be a number, not null");
    }
    // Two values that each fit in single precision can still overflow when added: 3e38 + 3e38
    // exceeds the largest float, about 3.4e38, and gives infinity.
    float sum = *a[i] + *b[i];
    if (std::isinf(sum)) {
      return refuse(detail, "a[" + std::to_string(i) + "] + b[" + std::to_string(i) +
                                "] must be finite in single precision");
    }
  }
  return true;
}

// Recomputes each sum on the CPU from the raw payload and compares with a tolerance, so results
// from a different device may differ slightly and still pass.
bool result_valid(std::string_view payload, const json::Value& r) {
  std::vector<float> a, b;
  const json::Field fields[] = {json::field("a", &a), json::field("b", &b)};
  if (!json::decode_record(payload, fields, kPayloadDecodeOptions).ok()) return false;
  if (!r.is_array() && !r.is_null()) return false;
  size_t n = a.size();
  // This makes the indexing in the loop valid: r has exactly n elements, and so do a and b.
  // Because n is at least 1, an empty result cannot pass.
  if (n == 0 || b.size() != n || r.size() != n) return false;
  size_t i = 0;
  for (const json::Value& e : r.elements()) {
    if (!e.is_number()) return false;  // null, or another type
    // Gives no value for a number too large for a float, which rejects the result.
    std::optional<float> got = read_float32_nearest(e.number_text());
    if (!got) return false;
    // The addition is done in single precision and only then widened, so the expected value
    // carries the same rounding as a float sum.
    double s = static_cast<double>(a[i] + b[i]);
    // The margin is absolute up to a magnitude of 1 and relative above it: 0.0001 for a sum of
    // 0.5, 0.2 for a sum of 2000.
    double tolerance = 0.0001 * std::max(1.0, std::fabs(s));
    // The infinity test has to stand on its own. With an infinite s both the difference and the
    // tolerance are infinite, the comparison is false, and any finite number would be accepted.
    if (std::isinf(s) || std::fabs(static_cast<double>(*got) - s) > tolerance) return false;
    ++i;
  }
  return true;
}

RunOutcome fail(RunFailure failure) {
  return {{}, std::move(failure)};
}

// A missing member reads as the wrong type.
std::optional<std::vector<float>> read_member_floats(const json::Value& payload,
                                                     std::string_view key, RunFailure* failure) {
  std::optional<json::Value> value = payload_member(payload, key);
  if (!value) {
    *failure = {"Expected float array", {}};
    return std::nullopt;
  }
  return read_float_array(*value, failure);
}

// Reads a completely before b, so when both are bad the failure reported is the one for a.
RunOutcome run(const json::Value& payload, std::string_view required_device,
               const WorkerDevices& devices) {
  RunFailure failure;
  std::optional<std::vector<float>> a = read_member_floats(payload, "a", &failure);
  if (!a) return fail(std::move(failure));
  std::optional<std::vector<float>> b = read_member_floats(payload, "b", &failure);
  if (!b) return fail(std::move(failure));

  const size_t n = a->size();
  // Both the runner call and the CPU loop rely on this: b is indexed with a's length.
  if (n == 0 || n > kMaxVectorLength || b->size() != n) {
    return fail({"Invalid vector dimensions", {}});
  }
  // Only exactly "gpu" goes to the runner, and its failure is not retried on
  // the CPU.
  if (required_device == kDeviceGpu) {
    std::vector<float> sums;
    // A returned value is a failure and is passed on unchanged; an empty optional means that sums
    // holds the result.
    if (std::optional<RunFailure> f = devices.gpu_vector_add(*a, *b, &sums)) {
      return fail(std::move(*f));
    }
    return {vector_result_json(sums), std::nullopt};
  }
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = (*a)[i] + (*b)[i];
    // The first overflowing sum ends the run, so no partial vector is returned.
    if (!std::isfinite(out[i])) return fail({"Non-finite vector result", {}});
  }
  return {vector_result_json(out), std::nullopt};
}

}  // namespace

const WorkloadKind& vector_add_f32_kind() {
  static const WorkloadKind kKind{
      .name = "vector_add_f32",
      .default_device = kDeviceGpu,
      .devices = kDevices,
      .payload_valid = payload_valid,
      .result_valid = result_valid,
      .run = run,
  };
  return kKind;
}

}  // namespace vorn
