// The "vorn:tasks" announcement: each message is the id of a task that has
// just become "queued" (created, rejected with attempts left, or requeued by
// the reaper).
#include "api/server.h"
#include "app/log.h"

namespace vorn::coordinator {

namespace {

constexpr const char* kTaskChannel = "vorn:tasks";

}  // namespace

void Server::notifyTask(const std::string& task_id) const {
  if (!redis) return;
  redis::Status st = redis->publish(kTaskChannel, task_id);
  if (!st.ok()) {
    metrics.countAnnouncementFailure();
    logLine("task notification failed: " + st.message());
  }
}

}  // namespace vorn::coordinator
