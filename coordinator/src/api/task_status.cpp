#include "api/task_status.h"

#include <optional>
#include <string>

#include "api/server.h"
#include "http/json_io.h"
#include "tasks/task_row.h"
#include "tasks/uuid.h"
#include "vorn/rfc3339.h"

namespace vorn::coordinator {

const db::Statement kTaskEvents{
    "task_events",
    "SELECT COALESCE(json_agg(x),'[]'::json) FROM (SELECT event_type,created_at FROM task_events "
    "WHERE task_id=$1 ORDER BY created_at DESC,id DESC LIMIT 100) x"};

// The same list with each event's data ("?data=1").
const db::Statement kTaskEventsWithData{
    "task_events_with_data",
    "SELECT COALESCE(json_agg(x),'[]'::json) FROM (SELECT event_type,created_at,event_data "
    "FROM task_events WHERE task_id=$1 ORDER BY created_at DESC,id DESC LIMIT 100) x"};

// A task's attempts, newest first; no row when the task does not exist. The
// running attempt (at most one, without an end) is the newest, and the
// others ended in the order they began; attempt_no alone does not order
// them, since a retry counts from 1 again. Read through the primary key's
// task_id prefix.
const db::Statement kTaskAttempts{
    "task_attempts",
    "SELECT COALESCE((SELECT json_agg(x) FROM (SELECT a.attempt_no, a.worker_id, "
    "w.name AS worker_name, a.status, a.error_code, a.finished_at, a.result_hash "
    "FROM task_attempts a LEFT JOIN workers w ON w.id = a.worker_id WHERE a.task_id = t.id "
    "ORDER BY a.finished_at DESC NULLS FIRST, a.attempt_no DESC) x), '[]'::json) "
    "FROM tasks t WHERE t.id = $1::uuid"};

http::Response Server::getTask(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return http::errorResponse(400, "invalid task ID");

  db::Result res = pool_->exec(tasks::kGetTask, {id}, r.queuedAt);
  if (!res.ok()) return http::errorResponse(500, "database error");
  return taskReply(res);
}

http::Response taskReply(const db::Result& res) {
  if (res.rows() == 0) return http::errorResponse(404, "task not found");
  std::optional<int64_t> created = res.get_int(0, 5);
  std::optional<int64_t> updated = res.get_int(0, 6);
  if (!created || !updated) return http::errorResponse(500, "database error");

  return http::jsonResponse(200, http::JSONMap()
                                     .str("task_id", res.get(0, 0))
                                     .str("kind", res.get(0, 1))
                                     .str("status", res.get(0, 2))
                                     .raw("result", res.get(0, 3))
                                     .str("result_hash", res.get(0, 4))
                                     .str("created_at", rfc3339_micros(*created))
                                     .str("updated_at", rfc3339_micros(*updated)));
}

http::Response Server::taskEvents(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return http::errorResponse(400, "invalid task ID");

  // Only "data=1" adds the data; any other query leaves the reply as it
  // always was.
  const bool withData = http::queryValue(r.query, "data") == "1";

  db::Result res = pool_->exec(withData ? kTaskEventsWithData : kTaskEvents, {id}, r.queuedAt);
  if (!res.ok() || res.rows() != 1) return http::errorResponse(500, "events query failed");
  return http::jsonResponse(200, http::RawJSON{res.get(0, 0)});
}

http::Response Server::taskAttempts(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return http::errorResponse(400, "invalid task ID");

  db::Result res = pool_->exec(kTaskAttempts, {id}, r.queuedAt);
  if (!res.ok()) return http::errorResponse(500, "attempts query failed");
  if (res.rows() == 0) return http::errorResponse(404, "task not found");
  return http::jsonResponse(200, http::RawJSON{res.get(0, 0)});
}

}  // namespace vorn::coordinator
