// The pruner: every five seconds, on a database connection of its own, it
// deletes the finished tasks whose retention (VORN_RETAIN_*) has run out,
// with their attempts and events, in batches until none is left.
// Server::RunPruner (declared in server.h) is the loop; pruneOnce is one
// round.
#ifndef VORN_COORDINATOR_API_PRUNER_H_
#define VORN_COORDINATOR_API_PRUNER_H_

#include <chrono>

#include "app/config.h"
#include "app/run_context.h"
#include "db/pool.h"
#include "status.h"

namespace vorn::coordinator {

class Server;

// Time between rounds; also the delay before the first one.
inline constexpr std::chrono::seconds kPrunePeriod{5};
// Tasks per batch: a short transaction (tens of milliseconds).
inline constexpr int kPruneBatch = 1000;

// One round on `conn`: for each status with a retention, batches of
// tasks::Lifecycle::prune until a batch comes back short (nothing more has
// expired, another coordinator is pruning, or the rest is held by others)
// or `ctx` is cancelled. The first error ends the round and is returned; the
// batches committed before it stay.
Status pruneOnce(const Server& srv, db::Connection& conn, const Retention& keep,
                 const RunContext& ctx);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_PRUNER_H_
