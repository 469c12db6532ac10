// Announcing a task that has just become "queued" (created, rejected with
// attempts left, released, or requeued by the reaper): its id on the Redis
// channel "vorn:tasks", a wake for this coordinator's waiting claims, and
// the NOTIFY for the others.
#include "tasks/announce.h"

#include "api/metrics.h"
#include "app/log.h"
#include "db/sql_text.h"
#include "redis/redis_client.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator::tasks {

namespace {

constexpr const char* kTaskChannel = "vorn:tasks";

constexpr auto kNotifyQueuedSql =
    db::joinSql("SELECT pg_notify('", kQueuedChannel, "', $2", kNoticeFieldsSql,
                ") FROM tasks WHERE id = $1::uuid AND status = 'queued'");

}  // namespace

const db::Statement kNotifyQueued{"notify_queued_task", kNotifyQueuedSql.data()};

void Lifecycle::notifyTask(const std::string& taskID) const {
  if (!redis_) return;
  redis::Status st = redis_->publish(kTaskChannel, taskID);
  if (!st.ok()) {
    metrics_->countAnnouncementFailure();
    logLine("task notification failed: " + st.message());
  }
}

void Lifecycle::notifyTasks(const std::vector<std::string>& taskIDs) const {
  if (!redis_ || taskIDs.empty()) return;
  redis::Status st = redis_->publishAll(kTaskChannel, taskIDs);
  if (!st.ok()) {
    metrics_->countAnnouncementFailure();
    logLine("task notification failed: " + st.message());
  }
}

void Lifecycle::announceQueued(const std::string& taskID, const QueuedTask& task) const {
  notifyTask(taskID);
  waiters_->queued(task);
}

}  // namespace vorn::coordinator::tasks
