// renew: the holder of a live lease pushes its end out to now plus the lease
// length. No event, no attempt change.
#include "tasks/lifecycle.h"

namespace vorn::coordinator::tasks {

namespace {

constexpr db::Statement kRenewLease{
    "renew_lease",
    "UPDATE tasks SET lease_expires_at = NOW() + ($1::integer * INTERVAL '1 second'), "
    "updated_at = NOW() "
    "WHERE id = $2::uuid AND assigned_worker_id = $3::uuid AND lease_token = $4::uuid "
    "AND status = 'running' AND lease_expires_at > clock_timestamp() "
    "RETURNING (EXTRACT(EPOCH FROM lease_expires_at) * 1000000)::bigint"};

}  // namespace

Renewed Lifecycle::renew(const std::string& taskID, const std::string& workerID,
                         const std::string& leaseToken) const {
  db::Result res = pool_->exec(kRenewLease, {leaseSeconds_, taskID, workerID, leaseToken});
  // A statement that failed (lock or statement time-out, lost connection)
  // says nothing about the lease, which may well still be live: the worker
  // must not take that for a refusal and throw its work away.
  if (!res.ok()) return {Outcome::kRenewalFailed};
  if (res.rows() != 1) return {Outcome::kLeaseInvalid};
  std::optional<int64_t> leaseEnd = res.get_int(0, 0);
  if (!leaseEnd) return {Outcome::kRenewalFailed};
  return {Outcome::kRenewed, *leaseEnd};
}

}  // namespace vorn::coordinator::tasks
