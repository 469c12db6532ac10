// "sha256_batch": a chain of SHA-256 digests over a text (sha256.h). Runs on
// the CPU whatever the task requires; "gpu" is refused at creation.
#include <cstdint>
#include <optional>
#include <string>

#include "vorn/json_writer.h"
#include "vorn/numbers.h"
#include "vorn/sha256.h"
#include "vorn/workload.h"
#include "vorn/workload_kinds.h"

namespace vorn {
namespace {

constexpr std::string_view kDevices[] = {kDeviceCpu, kDeviceEither};

bool refuse(std::string* detail, std::string text) {
  *detail = std::move(text);
  return false;
}

// The checks run from cheapest to most specific and stop at the first failure, which fills detail.
// On success detail is left untouched.
bool payload_valid(const json::Value& payload, std::string* detail) {
  // The optional stays empty when decoding supplies no text, which keeps a missing input apart
  // from an empty one. An empty string passes, since only an upper size limit applies.
  std::optional<std::string> input;
  int64_t iterations = 0;
  const json::Field fields[] = {json::field("input", &input),
                                json::field("iterations", &iterations)};
  const std::string range =
      "between " + std::to_string(kMinIterations) + " and " + std::to_string(kMaxIterations);
  // A decoding failure on input always asks for a string. For other members the error kind picks
  // the wording, and an error that is neither a wrong type nor a non-integer falls through to the
  // range text.
  if (json::DecodeResult r = json::decode_record(payload, fields, kPayloadDecodeOptions); !r.ok()) {
    const bool isInput = r.member == "input";
    return refuse(detail, payload_decode_detail(
                              r, isInput ? "a string"
                                         : (r.error == json::DecodeError::kWrongType
                                                ? "an integer"
                                                : (r.error == json::DecodeError::kNotInteger
                                                       ? "an integer without fraction or exponent"
                                                       : range))));
  }
  if (!input) return refuse(detail, "input is required");
  if (input->size() > kMaxShaInputBytes) {
    return refuse(detail, "input must be at most " + std::to_string(kMaxShaInputBytes) + " bytes");
  }
  if (input->find('\0') != std::string::npos)
    return refuse(detail, "input must not contain U+0000");
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    return refuse(detail, "iterations must be " + range);
  }
  return true;
}

// Repeats the whole chain from the raw payload text, so a check costs about as much hashing as the
// task did. The comparison is exact: a digest in upper-case hex is rejected.
bool result_valid(std::string_view payload, const json::Value& result) {
  std::string input;
  int64_t iterations = 0;
  const json::Field fields[] = {json::field("input", &input),
                                json::field("iterations", &iterations)};
  if (!json::decode_record(payload, fields, kPayloadDecodeOptions).ok()) return false;
  if (!result.is_string()) return false;  // null would decode to "", which never matches
  char digest[64];
  // The chain takes an unsigned count, so a negative one is turned into 0 first. Converted
  // directly, -1 would become 2^64 - 1 steps.
  sha256_chain_hex(input, iterations > 0 ? static_cast<uint64_t>(iterations) : 0, digest);
  // The digest buffer has no terminating NUL, so its length of 64 is given explicitly.
  return result.string_value() == std::string_view(digest, 64);
}

RunOutcome fail(std::string message) {
  return {{}, RunFailure{std::move(message), {}}};
}

// The worker does not test the input's length or NUL bytes: creation did.
RunOutcome run(const json::Value& payload, std::string_view, const WorkerDevices&) {
  std::optional<json::Value> input = payload_member(payload, "input");
  if (!input || !input->is_string()) return fail("Invalid SHA input");
  std::optional<json::Value> iterations = payload_member(payload, "iterations");
  std::optional<uint64_t> n;
  // The count is parsed from the literal's own text, so 1e3, 5.0 and -1 leave n empty and fail as
  // invalid iterations, while a well-formed integer outside the limits gets the size message
  // below.
  if (iterations && iterations->is_number()) n = parse_uint64(iterations->number_text());
  if (!n) return fail("Invalid iterations");
  if (*n < static_cast<uint64_t>(kMinIterations) || *n > static_cast<uint64_t>(kMaxIterations)) {
    return fail("Invalid SHA workload size");
  }
  RunOutcome out;
  // The digest is written as a JSON string, the only type that result_valid accepts.
  json::append_string(out.result, compute_sha256_batch(input->string_value(), *n),
                      json::Escaping::kStandard);
  return out;
}

}  // namespace

// The descriptor is built on the first call and lives until the program ends, so callers may keep
// the reference.
const WorkloadKind& sha256_batch_kind() {
  static const WorkloadKind kKind{
      .name = "sha256_batch",
      .default_device = kDeviceCpu,
      .devices = kDevices,
      .payload_valid = payload_valid,
      .result_valid = result_valid,
      .run = run,
  };
  return kKind;
}

}  // namespace vorn
