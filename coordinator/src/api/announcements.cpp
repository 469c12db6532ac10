// The "vorn:tasks" announcement: each message is the id of a task that has
// just become "queued" (created, rejected with attempts left, or requeued by
// the reaper).
#include "api/announcements.h"

#include "api/server.h"
#include "app/log.h"
#include "db/sql_text.h"

namespace vorn::coordinator {

namespace {

constexpr const char* kTaskChannel = "vorn:tasks";

}  // namespace

constexpr auto kNotifyQueuedSql = db::joinSql("SELECT pg_notify('", kQueuedChannel, "', $1)");
const db::Statement kNotifyQueued{"notify_queued", kNotifyQueuedSql.data()};

void Server::notifyTask(const std::string& task_id) const {
  if (!redis) return;
  redis::Status st = redis->publish(kTaskChannel, task_id);
  if (!st.ok()) {
    metrics.countAnnouncementFailure();
    logLine("task notification failed: " + st.message());
  }
}

void Server::notifyQueued(const std::string& task_id, const QueuedTask& task) const {
  notifyTask(task_id);
  waiters->queued(task);
}

}  // namespace vorn::coordinator
