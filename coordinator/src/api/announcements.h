// Telling others that a task became "queued": the Redis announcement
// (Server::notifyTask) and, for other coordinators on the same database, a
// NOTIFY on kQueuedChannel (Server::notifyQueued for this one's own claims).
#ifndef VORN_COORDINATOR_API_ANNOUNCEMENTS_H_
#define VORN_COORDINATOR_API_ANNOUNCEMENTS_H_

#include "db/pool.h"

namespace vorn::coordinator {

// Sent inside the transaction that queues a task, so that the notice goes
// out with the commit and never for a task that was rolled back. One
// parameter: ClaimWaiters::notice() of the task.
extern const db::Statement kNotifyQueued;

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_ANNOUNCEMENTS_H_
