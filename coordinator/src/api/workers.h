// Worker enrolment ("POST /v1/workers/register", Server::registerWorker) and
// heartbeats ("POST /v1/workers/heartbeat", Server::heartbeat): the rules a
// worker's self-description must meet before anything is stored.
#ifndef VORN_COORDINATOR_API_WORKERS_H_
#define VORN_COORDINATOR_API_WORKERS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/sql_text.h"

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

// A worker row `w` that counts as online: live and not revoked. Written so
// that the heartbeat index can find such rows.
inline constexpr auto kWorkerOnlineSql = db::joinSql(
    "(w.last_heartbeat_at > NOW() - ", kLivenessWindowSql, " AND w.revoked_at IS NULL)");

// A worker row `w` as the dashboard and the worker list show it: the select
// list whose names and order become the JSON object's members.
inline constexpr auto kWorkerFieldsSql = db::joinSql(
    "w.id, w.name, w.cpu_cores, w.memory_bytes, w.gpu_vendor, w.gpu_model, "
    "w.gpu_vram_bytes, w.last_heartbeat_at, w.tasks_completed, "
    "COALESCE(",
    kWorkerOnlineSql,
    ", false) AS online, "
    "ARRAY(SELECT c.capability FROM worker_capabilities c WHERE c.worker_id = w.id "
    "ORDER BY c.capability COLLATE \"C\") AS capabilities");

// True for the worker capabilities the coordinator knows
// (worker_capabilities() of vorn/workload_kinds.h): the devices and the kinds.
bool allowedCapability(std::string_view s);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_WORKERS_H_
