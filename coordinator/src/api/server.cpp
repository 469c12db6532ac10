/*
 * Builds and destroys the objects a Server owns, wiring the task lifecycle to the others through
 * raw pointers, so it must be built last and destroyed first.
 */
#include "api/server.h"

#include "api/claim_gate.h"
#include "api/claim_waiters.h"
#include "api/metrics.h"
#include "db/pool.h"
#include "redis/redis_client.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator {

// The lease time is read from cfg_ because config has already been moved from.
Server::Server(std::unique_ptr<db::Pool> pool, std::unique_ptr<redis::Client> redis_client,
               Config config)
    : pool_(std::move(pool)),
      redis_(std::move(redis_client)),
      cfg_(std::move(config)),
      waiters_(std::make_unique<ClaimWaiters>()),
      claimGate_(std::make_unique<ClaimGate>()),
      metrics_(std::make_unique<Metrics>()),
      tasks_(std::make_unique<tasks::Lifecycle>(pool_.get(), redis_.get(), waiters_.get(),
                                                metrics_.get(), cfg_.LeaseSeconds)) {}

// Defined here, where the owned types are complete, as unique_ptr's deleter requires.
Server::~Server() = default;

int Server::poolSize() const {
  return pool_->max_connections();
}

}  // namespace vorn::coordinator
