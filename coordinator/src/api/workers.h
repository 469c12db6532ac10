// Worker enrolment ("POST /v1/workers/register", Server::registerWorker) and
// heartbeats ("POST /v1/workers/heartbeat", Server::heartbeat): the rules a
// worker's self-description must meet before anything is stored.
#ifndef VORN_COORDINATOR_API_WORKERS_H_
#define VORN_COORDINATOR_API_WORKERS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::coordinator {

// Enrolment limits: lengths in bytes, counts inclusive.
inline constexpr size_t kMaxWorkerNameBytes = 150;
inline constexpr size_t kMaxGPUModelBytes = 150;
inline constexpr size_t kMaxGPUVendorBytes = 100;
inline constexpr size_t kMaxGPUDriverBytes = 100;
inline constexpr size_t kMaxCUDAVersionBytes = 100;
inline constexpr size_t kMaxCapabilities = 10;
inline constexpr int64_t kMaxCPUCores = 4096;

// A worker is live while its last heartbeat is younger than this: claims
// require it, the reaper marks a worker "offline" without it, the dashboard
// shows it as the online flag. Spliced into those SQL texts (db::joinSql).
inline constexpr char kLivenessWindowSql[] = "INTERVAL '2 minutes'";

// True for the worker capabilities the coordinator knows
// (worker_capabilities() of vorn/workload_kinds.h): the devices and the kinds.
bool allowedCapability(std::string_view s);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_WORKERS_H_
