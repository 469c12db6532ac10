#include "api/dashboard.h"

#include "api/server.h"
#include "api/workers.h"
#include "db/pool.h"
#include "db/sql_text.h"
#include "http/json_io.h"
#include "tasks/counts.h"

namespace vorn::coordinator {

// Each sub-select's ORDER BY fixes the order in which json_agg sees its rows;
// the column lists fix each object's member order. Capabilities are sorted
// bytewise whatever the database's collation.
namespace {

constexpr auto kDashboardSnapshotSql = db::joinSql(
    "SELECT json_build_object("
    "'workers', COALESCE((SELECT json_agg(wr) FROM ("
    "SELECT ",
    kWorkerFieldsSql,
    " FROM workers w ORDER BY w.created_at DESC LIMIT 200) wr), '[]'::json), "
    "'tasks', COALESCE((SELECT json_agg(tr) FROM ("
    "SELECT id, task_type, required_device, status, attempts, max_attempts, "
    "assigned_worker_id, target_worker_id, created_at, updated_at, completed_at, "
    "result_hash, last_error "
    "FROM tasks ORDER BY created_at DESC LIMIT 200) tr), '[]'::json), "
    "'totals', ",
    tasks::kTotalsJsonSql,
    ", "
    "'server_time', NOW())");

}  // namespace

const db::Statement kDashboardSnapshot{"dashboard_snapshot", kDashboardSnapshotSql.data()};

http::Response Server::dashboard(const http::Request& r) const {
  db::Result res = pool_->exec(kDashboardSnapshot, {}, r.queuedAt);
  if (!res.ok() || res.rows() != 1 || res.is_null(0, 0)) {
    return http::errorResponse(500, "dashboard query failed");
  }
  http::Response w;
  w.headers.set("Cache-Control", "no-store");
  http::writeJSON(w, 200, http::RawJSON{res.get(0, 0)});
  if (w.status != 200) w.headers.erase("Cache-Control");
  return w;
}

}  // namespace vorn::coordinator
