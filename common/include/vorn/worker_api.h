// The records that cross between the worker and the coordinator, one per
// message, each with one field table that both programs use: the coordinator
// decodes requests with it (http::decodeJSON) and writes replies with
// json::write_record; the worker writes requests with json::write_record and
// decodes replies with its own reader over the same table (worker/src/json_io.h).
//
// A table's order is the order in which its members are written.
//
// Plain records; the tables point at the caller's record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/json_record.h"

namespace vorn {

// The reply to a claim, "GET /v1/worker/tasks/claim".
struct ClaimedTask {
  std::string task_id;
  std::string kind;
  std::string payload;  // raw JSON text, embedded as a value
  std::string payload_hash;
  std::string lease_token;
  std::string lease_expires_at;
  std::string required_device;
  uint64_t lease_seconds = 0;
  uint32_t attempt = 0;
};

std::array<json::Field, 9> claimed_task_fields(ClaimedTask* t);

// The body of "POST /v1/workers/register". The coordinator reads the counts
// signed, so that a negative count is refused as invalid worker information
// rather than as an unreadable body; the worker writes them unsigned, as it
// detected them.
template <typename Count>
struct BasicRegisterRequest {
  std::string name;
  std::vector<std::string> capabilities;
  Count cpu_cores = 0;
  Count memory_bytes = 0;
  std::string gpu_vendor;
  std::string gpu_model;
  Count gpu_vram_bytes = 0;
  std::string gpu_driver;
  std::string cuda_version;
};
using RegisterRequest = BasicRegisterRequest<int64_t>;     // the coordinator's reading
using EnrollmentRequest = BasicRegisterRequest<uint64_t>;  // the worker's writing

// In alphabetical order of the keys: the worker writes its body that way.
template <typename Count>
std::array<json::Field, 9> register_request_fields(BasicRegisterRequest<Count>* r) {
  return {json::field("capabilities", &r->capabilities),
          json::field("cpu_cores", &r->cpu_cores),
          json::field("cuda_version", &r->cuda_version),
          json::field("gpu_driver", &r->gpu_driver),
          json::field("gpu_model", &r->gpu_model),
          json::field("gpu_vendor", &r->gpu_vendor),
          json::field("gpu_vram_bytes", &r->gpu_vram_bytes),
          json::field("memory_bytes", &r->memory_bytes),
          json::field("name", &r->name)};
}

// The 201 reply to an enrolment; members sorted, as every map-shaped reply.
struct Registration {
  std::string status;  // "registered"
  std::string token;
  std::string worker_id;
};

std::array<json::Field, 3> registration_fields(Registration* r);

// The body of a lease renewal and of a lease handed back.
struct LeaseRequest {
  std::string lease_token;
};

std::array<json::Field, 1> lease_request_fields(LeaseRequest* r);

// The body of a result submission.
struct ResultRequest {
  std::string lease_token;
  std::string result;  // raw JSON text; empty when the member is absent
};

std::array<json::Field, 2> result_request_fields(ResultRequest* r);

}  // namespace vorn
