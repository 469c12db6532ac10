/*
 * Tables that tie the JSON member names of the worker messages to the fields of their structs,
 * built from the addresses of the caller's object, which must therefore stay in place while a
 * table is in use.
 */
#include "vorn/worker_api.h"

namespace vorn {

std::array<json::Field, 9> claimed_task_fields(ClaimedTask* t) {
  // The payload is bound with raw_field, unlike its neighbours, as is the result in
  // result_request_fields.
  return {json::field("task_id", &t->task_id),
          json::field("kind", &t->kind),
          json::raw_field("payload", &t->payload),
          json::field("payload_hash", &t->payload_hash),
          json::field("lease_token", &t->lease_token),
          json::field("lease_expires_at", &t->lease_expires_at),
          json::field("required_device", &t->required_device),
          json::field("lease_seconds", &t->lease_seconds),
          json::field("attempt", &t->attempt)};
}

std::array<json::Field, 3> registration_fields(Registration* r) {
  return {json::field("status", &r->status), json::field("token", &r->token),
          json::field("worker_id", &r->worker_id)};
}

std::array<json::Field, 1> lease_request_fields(LeaseRequest* r) {
  return {json::field("lease_token", &r->lease_token)};
}

std::array<json::Field, 2> result_request_fields(ResultRequest* r) {
  return {json::field("lease_token", &r->lease_token), json::raw_field("result", &r->result)};
}

}  // namespace vorn
