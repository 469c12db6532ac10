// revoke: an operator shuts a worker out. The mark is committed first, on its
// own: from then on the token lookup, claims and heartbeats pass the worker
// by, so it can take no further lease. Then each live lease it holds is
// handed back through release(), one statement each, exactly as if the worker
// had released it: queued again at once, the attempt given back, announced.
// No transaction holds the worker row while it waits for a task row, so this
// cannot deadlock with a result that credits the worker.
#include "db/sql_text.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator::tasks {

namespace {

// The first revocation's time stays.
constexpr db::Statement kMarkRevoked{
    "mark_worker_revoked",
    "UPDATE workers SET revoked_at = COALESCE(revoked_at, NOW()), updated_at = NOW() "
    "WHERE id = $1::uuid"};

// Through the running-lease index: only running rows are read.
constexpr db::Statement kLeasesHeld{"leases_held_by_worker",
                                    "SELECT id::text, lease_token::text FROM tasks "
                                    "WHERE status = 'running' AND assigned_worker_id = $1::uuid "
                                    "AND lease_expires_at > clock_timestamp()"};

}  // namespace

Outcome Lifecycle::revoke(std::string_view workerID, db::WaitingSince waitingSince) const {
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return Outcome::kRevocationFailed;
  db::Pipeline round;
  const size_t mark = round.add(kMarkRevoked, workerID);
  const size_t held = round.add(kLeasesHeld, workerID);
  std::vector<db::Result> res = conn->run(round);
  conn = db::PooledConnection();
  if (!res[mark].ok()) return Outcome::kRevocationFailed;
  if (res[mark].affected() != 1) return Outcome::kWorkerNotFound;
  if (!res[held].ok()) return Outcome::kRevocationFailed;

  // A lease that ends meanwhile is the reaper's; release() then finds it gone.
  const std::string worker(workerID);
  Outcome out = Outcome::kWorkerRevoked;
  for (int i = 0; i < res[held].rows(); ++i) {
    if (release(std::string(res[held].get(i, 0)), worker, std::string(res[held].get(i, 1))) ==
        Outcome::kReleaseFailed) {
      out = Outcome::kRevocationFailed;
    }
  }
  return out;
}

}  // namespace vorn::coordinator::tasks
