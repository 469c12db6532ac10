// The lease reaper: every five seconds it takes back the leases of workers
// that fell silent (requeueing or failing their tasks) and marks workers whose
// heartbeats stopped "offline". Server::RunReaper (declared in server.h) is
// the loop; reapOnce is one sweep.
#ifndef VORN_COORDINATOR_API_REAPER_H_
#define VORN_COORDINATOR_API_REAPER_H_

#include <chrono>
#include <functional>

#include "app/run_context.h"
#include "db/pool.h"

namespace vorn::coordinator {

class Server;

// Time between sweeps; also the delay before the first one.
inline constexpr std::chrono::seconds kReapPeriod{5};

// One sweep of `srv`'s task lifecycle (tasks::Lifecycle::expire): expired
// leases are taken back and silent workers marked "offline" in one
// transaction; after the commit, each requeued task is announced in order.
//
// Returns ok when the sweep committed. On any failure, or when `ctx` is
// cancelled before the commit, returns the error and nothing of the sweep
// is kept. Safe to call from any thread, also concurrently with handlers;
// two concurrent sweeps simply share out the expired rows.
Status reapOnce(const Server& srv, const RunContext& ctx);

// The reaper's clock: calls `sweep` one `period` after the start and then on
// every tick of a fixed-rate ticker until `ctx` is cancelled, returning
// promptly then. Sweeps never overlap. Ticks that fall due while a sweep runs
// are not stored up: at most one further sweep starts right after a long one,
// and the ticker keeps its original phase. Blocks the calling thread.
void RunTicker(const RunContext& ctx, std::chrono::steady_clock::duration period,
               const std::function<void()>& sweep);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_REAPER_H_
