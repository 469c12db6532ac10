// The operator's workers: "GET /v1/workers" (Server::listWorkers), newest
// first in pages, and "POST /v1/workers/{id}/revoke" (Server::revokeWorker),
// both behind apiAuth.
//
// A page is found by keyset, not by offset: the cursor carries the last
// row's (created_at, id), and the next page starts below it in the index
// on exactly those columns, so every page costs the same at any depth.
// The cursor is base64url of "<created_at in epoch microseconds>,<id>";
// clients treat it as opaque. Each page also says how many workers are
// online now and their cores (online_count, online_cpu_cores), which no
// page of the list can show past its length.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "api/page_cursor.h"
#include "api/query_values.h"
#include "api/server.h"
#include "api/task_replies.h"
#include "api/workers.h"
#include "db/pool.h"
#include "db/sql_text.h"
#include "http/json_io.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"

namespace vorn::coordinator {

namespace {

constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 500;

// One worker as the dashboard shows it, plus whether it is revoked; then the
// row's keyset position.
constexpr auto kWorkerRowSql =
    db::joinSql("SELECT (SELECT row_to_json(x) FROM (SELECT ", kWorkerFieldsSql,
                ", w.revoked_at IS NOT NULL AS revoked) x)::text, "
                "(EXTRACT(EPOCH FROM w.created_at) * 1000000)::bigint, w.id::text FROM workers w ");

constexpr char kPageOrder[] = " ORDER BY w.created_at DESC, w.id DESC LIMIT $1";
constexpr char kBelowCursor[] =
    " AND (w.created_at, w.id) < "
    "('epoch'::timestamptz + $2::bigint * INTERVAL '1 microsecond', $3::uuid)";
constexpr auto kOfflineSql = db::joinSql("NOT COALESCE(", kWorkerOnlineSql, ", false)");

// $1 the page size plus one (the extra row says whether a next page exists);
// $2, $3 the cursor where the statement has one.
constexpr auto kAllFirstSql = db::joinSql(kWorkerRowSql, "WHERE true", kPageOrder);
constexpr auto kAllNextSql = db::joinSql(kWorkerRowSql, "WHERE true", kBelowCursor, kPageOrder);
constexpr auto kOnlineFirstSql = db::joinSql(kWorkerRowSql, "WHERE ", kWorkerOnlineSql, kPageOrder);
constexpr auto kOnlineNextSql =
    db::joinSql(kWorkerRowSql, "WHERE ", kWorkerOnlineSql, kBelowCursor, kPageOrder);
constexpr auto kOfflineFirstSql = db::joinSql(kWorkerRowSql, "WHERE ", kOfflineSql, kPageOrder);
constexpr auto kOfflineNextSql =
    db::joinSql(kWorkerRowSql, "WHERE ", kOfflineSql, kBelowCursor, kPageOrder);

// Indexed by [filter][has cursor]; filter 0 all, 1 online, 2 offline.
const std::array<std::array<db::Statement, 2>, 3> kWorkerPages{{
    {{{"workers_page_all", kAllFirstSql.data()}, {"workers_next_all", kAllNextSql.data()}}},
    {{{"workers_page_online", kOnlineFirstSql.data()},
      {"workers_next_online", kOnlineNextSql.data()}}},
    {{{"workers_page_offline", kOfflineFirstSql.data()},
      {"workers_next_offline", kOfflineNextSql.data()}}},
}};

// How many workers are online now, and their cores, whatever the page: the
// heartbeat index's recent range, so it costs the live workers only.
constexpr auto kOnlineCountSql =
    db::joinSql("SELECT count(*), COALESCE(sum(w.cpu_cores), 0)::bigint FROM workers w WHERE ",
                kWorkerOnlineSql);
const db::Statement kOnlineCount{"workers_online_count", kOnlineCountSql.data()};

constexpr auto kWorkerByIdSql = db::joinSql(kWorkerRowSql, "WHERE w.id = $1::uuid");
const db::Statement kWorkerById{"worker_row_by_id", kWorkerByIdSql.data()};

http::Response noStore(http::Response w) {
  if (w.status == 200) w.headers.set("Cache-Control", "no-store");
  return w;
}

}  // namespace

http::Response Server::listWorkers(const http::Request& r) const {
  std::optional<int64_t> limit = wholeNumberParam(r.query, "limit", 1, kMaxPage, kDefaultPage);
  if (!limit) return http::errorResponse(400, "limit must be a whole number from 1 to 500");
  size_t filter = 0;
  if (http::QueryParam online = http::queryParam(r.query, "online"); online.present) {
    if (online.valid && online.value == "true") {
      filter = 1;
    } else if (online.valid && online.value == "false") {
      filter = 2;
    } else {
      return http::errorResponse(400, "online must be true or false");
    }
  }
  std::optional<PageCursor> cursor;
  if (http::QueryParam c = http::queryParam(r.query, "cursor"); c.present) {
    if (c.valid) cursor = decodePageCursor(c.value);
    if (!cursor) return http::errorResponse(400, "invalid cursor");
  }

  // The page and the online counts in one round trip.
  db::PooledConnection conn = pool_->acquire(r.queuedAt);
  if (!conn.ok()) return http::errorResponse(500, "database error");
  const std::string fetch = std::to_string(*limit + 1);
  db::Pipeline both;
  const size_t pageAt = cursor
                            ? both.add(kWorkerPages[filter][1], fetch, cursor->micros, cursor->id)
                            : both.add(kWorkerPages[filter][0], fetch);
  const size_t onlineAt = both.add(kOnlineCount);
  std::vector<db::Result> out = conn->run(both);
  const db::Result& res = out[pageAt];
  if (!res.ok()) return http::errorResponse(500, "database error");
  const db::Result& online = out[onlineAt];
  if (!online.ok() || online.rows() != 1) return http::errorResponse(500, "database error");

  const int shown = std::min<int>(res.rows(), static_cast<int>(*limit));
  std::string doc = "{\"workers\":[";
  for (int i = 0; i < shown; ++i) {
    if (i > 0) doc += ',';
    doc += res.get(i, 0);
  }
  doc += "],\"online_count\":";
  doc += online.get(0, 0);
  doc += ",\"online_cpu_cores\":";
  doc += online.get(0, 1);
  std::optional<PageCursor> last;
  if (res.rows() > shown && shown > 0)
    last = PageCursor{std::string(res.get(shown - 1, 1)), std::string(res.get(shown - 1, 2))};
  appendNextCursor(doc, last);
  doc += '}';
  return noStore(http::jsonResponse(200, http::RawJSON{doc}));
}

http::Response Server::revokeWorker(const http::Request& r) const {
  std::string_view id = r.pathValue("id");
  if (!validUUID(id)) return reply(tasks::Outcome::kInvalidWorkerID);
  tasks::Outcome o = tasks_->revoke(id, r.queuedAt);
  if (o != tasks::Outcome::kWorkerRevoked) return reply(o);
  db::Result res = pool_->exec(kWorkerById, {id});
  if (!res.ok() || res.rows() != 1) return http::errorResponse(500, "database error");
  return http::jsonResponse(200, http::RawJSON{res.get(0, 0)});
}

}  // namespace vorn::coordinator
