// The rate of work over time: "GET /v1/stats?minutes=N" (Server::taskStats),
// behind apiAuth. Read from the per-minute counts that the triggers on tasks
// keep (table task_minutes) and the kept task counts, never from the tasks:
// its cost depends on N and on how many connections wrote in those minutes,
// not on how many tasks exist or how fast they come.
#include "api/query_values.h"
#include "api/server.h"
#include "db/pool.h"
#include "db/sql_text.h"
#include "http/json_io.h"
#include "tasks/counts.h"

namespace vorn::coordinator {

namespace {

constexpr int64_t kDefaultMinutes = 60;
constexpr int64_t kMaxMinutes = 1440;

// $1 the number of minutes: one bucket per minute, oldest first, ending with
// the current one; a minute nobody wrote reads as zeros. The minute is the
// database's JSON rendering of a time stamp with zone. A bucket's
// queue_depth is the reaper's last sample of that minute (null where none
// was taken), the current minute's the count now.
constexpr auto kTaskStatsSql = db::joinSql(
    "WITH span AS (SELECT date_trunc('minute', NOW()) AS last, "
    "date_trunc('minute', NOW()) - ($1::integer - 1) * INTERVAL '1 minute' AS first), "
    "counted AS (SELECT m.minute, sum(m.created) AS created, sum(m.succeeded) AS succeeded, "
    "sum(m.failed) AS failed FROM task_minutes m, span "
    "WHERE m.minute >= span.first AND m.minute <= span.last GROUP BY m.minute) "
    "SELECT json_build_object("
    "'buckets', (SELECT json_agg(json_build_object('minute', g.minute, "
    "'created', COALESCE(c.created, 0), 'succeeded', COALESCE(c.succeeded, 0), "
    "'failed', COALESCE(c.failed, 0), 'queue_depth', "
    "CASE WHEN g.minute = span.last THEN ",
    tasks::kQueuedCountSql,
    " ELSE d.queued END) ORDER BY g.minute) "
    "FROM span, generate_series(span.first, span.last, INTERVAL '1 minute') g(minute) "
    "LEFT JOIN counted c ON c.minute = g.minute "
    "LEFT JOIN task_queue_minutes d ON d.minute = g.minute), "
    "'queued', ",
    tasks::kQueuedCountSql, ", 'running', ", tasks::kRunningCountSql, ", 'cancelled', ",
    tasks::kCancelledCountSql, ")");
constexpr db::Statement kTaskStats{"task_stats", kTaskStatsSql.data()};

}  // namespace

http::Response Server::taskStats(const http::Request& r) const {
  std::optional<int64_t> minutes =
      wholeNumberParam(r.query, "minutes", 1, kMaxMinutes, kDefaultMinutes);
  if (!minutes) return http::errorResponse(400, "minutes must be a whole number from 1 to 1440");
  db::Result res = pool_->exec(kTaskStats, {std::to_string(*minutes)}, r.queuedAt);
  if (!res.ok() || res.rows() != 1 || res.is_null(0, 0)) {
    return http::errorResponse(500, "stats query failed");
  }
  http::Response w = http::jsonResponse(200, http::RawJSON{res.get(0, 0)});
  if (w.status == 200) w.headers.set("Cache-Control", "no-store");
  return w;
}

}  // namespace vorn::coordinator
