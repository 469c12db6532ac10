// "GET /v1/tasks" (Server::listTasks), behind apiAuth: every task, newest
// first (created_at, then id, descending), filtered and paged by keyset.
//
// Parameters: status (one or more statuses, comma-separated), kind, worker
// (the assigned worker's id), created_after (inclusive) and created_before
// (exclusive) as RFC 3339 times, limit (1 to 500, default 50) and cursor (the
// next_cursor of the page before), include=result (each task's stored
// result as a fourteenth member `result`, read in the same scan, for
// `vorn export`). Unknown parameters are ignored; of a repeated one the
// first counts.
//
// Replies: 200 {"tasks":[…],"total":n,"total_exact":b,"next_cursor":"…" or
// null}, each task with the dashboard's thirteen task members in its order,
// total the tasks the filters match on all pages (at least that many when
// total_exact is false); 400 "invalid <parameter>"; 500 "task list query
// failed".
//
// Each page is read from an index in the list's own order and stops after
// limit + 1 rows, whatever its depth: the cursor is the last row's
// (created_at, id), and the next page starts below it. A status filter is one
// index range per status (idx_tasks_status_listed, or idx_tasks_kind_listed
// with a kind), merged in order, so a rare status among millions of others
// costs its page alone; a kind without a status is the same merge over every
// status. A worker holds few tasks at a time (only leased tasks name one), so
// its own index range is small whatever else is asked.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/page_cursor.h"
#include "api/server.h"
#include "db/pool.h"
#include "db/sql_text.h"
#include "http/json_io.h"
#include "tasks/status.h"
#include "tasks/uuid.h"
#include "vorn/workload_kinds.h"

namespace vorn::coordinator {

namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 500;
// The largest total a list counts row by row; past it the reply says "at
// least this many" (total_exact false).
constexpr int64_t kTotalCap = 10000;

bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// An RFC 3339 date and time ("2026-03-01T14:05:09.5+01:00", "…Z") as epoch
// microseconds, a finer fraction rounded up: the list's bounds are
// created_at >= after and created_at < before, which a time between two
// microseconds splits at the later one.
std::optional<int64_t> parseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t micros = 0;
  bool finer = false;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
      if (n < 6) {
        micros = micros * 10 + (s[at] - '0');
      } else if (s[at] != '0') {
        finer = true;
      }
    }
    if (n == 0 || n > 9) return std::nullopt;
    for (; n < 6; ++n) micros *= 10;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const int64_t seconds =
      daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - int64_t{offset} * 60;
  return seconds * 1000000 + micros + (finer ? 1 : 0);
}

// The list as asked for.
struct ListQuery {
  std::vector<std::string> statuses;  // empty: any
  std::optional<std::string> kind;
  std::optional<std::string> worker;
  std::optional<int64_t> after;
  std::optional<int64_t> before;
  int limit = kDefaultLimit;
  std::optional<PageCursor> cursor;
  bool withResult = false;
};

// The parameter at fault, or nullopt when `q` is complete.
std::optional<const char*> parseListQuery(std::string_view query, ListQuery* q) {
  if (std::optional<std::string> v = http::queryValue(query, "status")) {
    std::string_view rest = *v;
    bool seen[5] = {};
    for (;;) {
      const size_t comma = rest.find(',');
      std::optional<tasks::TaskStatus> s = tasks::parseStatus(rest.substr(0, comma));
      if (!s) return "status";
      if (!seen[static_cast<size_t>(*s)]) q->statuses.emplace_back(tasks::text(*s));
      seen[static_cast<size_t>(*s)] = true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (std::optional<std::string> v = http::queryValue(query, "kind")) {
    if (!find_workload_kind(*v)) return "kind";
    q->kind = std::move(*v);
  }
  if (std::optional<std::string> v = http::queryValue(query, "worker")) {
    if (!validUUID(*v)) return "worker";
    q->worker = std::move(*v);
  }
  if (std::optional<std::string> v = http::queryValue(query, "created_after")) {
    if (!(q->after = parseTime(*v))) return "created_after";
  }
  if (std::optional<std::string> v = http::queryValue(query, "created_before")) {
    if (!(q->before = parseTime(*v))) return "created_before";
  }
  if (std::optional<std::string> v = http::queryValue(query, "limit")) {
    int n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (v->empty() || (*v)[0] == '-' || ec != std::errc() || end != v->data() + v->size() ||
        n < 1 || n > kMaxLimit) {
      return "limit";
    }
    q->limit = n;
  }
  if (std::optional<std::string> v = http::queryValue(query, "cursor")) {
    if (!(q->cursor = decodePageCursor(*v))) return "cursor";
  }
  if (std::optional<std::string> v = http::queryValue(query, "include")) {
    if (*v != "result") return "include";
    q->withResult = true;
  }
  return std::nullopt;
}

constexpr const char* kEpochMicros = "('epoch'::timestamptz + interval '1 microsecond' * ";

// The filtered rows, newest first, as a statement selecting `columns` (which
// must include created_at and id) with at most `limit` rows; the cursor, if
// any, only where `paged`. Its parameters are appended to `params`.
std::string pageSql(const ListQuery& q, bool paged, const char* columns, const std::string& limit,
                    std::vector<db::Param>* params) {
  auto param = [params](db::Param p) {
    params->push_back(std::move(p));
    std::string ref(1, '$');  // not "$" + …: GCC 12 at -O3 warns on that falsely
    ref += std::to_string(params->size());
    return ref;
  };
  const std::string limitRef = param(limit);
  std::string common;
  if (q.kind) common += " AND task_type = " + param(*q.kind);
  if (q.worker) common += " AND assigned_worker_id = " + param(*q.worker) + "::uuid";
  if (q.after) common += " AND created_at >= " + (kEpochMicros + param(*q.after)) + "::bigint)";
  if (q.before) common += " AND created_at < " + (kEpochMicros + param(*q.before)) + "::bigint)";
  if (paged && q.cursor) {
    common += " AND (created_at, id) < (" + (kEpochMicros + param(q.cursor->micros)) +
              "::bigint), " + param(q.cursor->id) + "::uuid)";
  }
  const std::string order = " ORDER BY created_at DESC, id DESC LIMIT " + limitRef;

  std::vector<std::string> statuses = q.statuses;
  // A worker's few tasks are read from its own index whatever their status;
  // a kind alone is merged over every status from the kind's index.
  if (statuses.empty() && q.kind && !q.worker) {
    for (int s = 0; s < 5; ++s)
      statuses.emplace_back(tasks::text(static_cast<tasks::TaskStatus>(s)));
  }
  std::string from;
  if (statuses.empty()) {
    from = std::string("SELECT ") + columns + " FROM tasks WHERE true" + common + order;
  } else if (statuses.size() == 1) {
    from = std::string("SELECT ") + columns + " FROM tasks WHERE status = " + param(statuses[0]) +
           "::task_status" + common + order;
  } else {
    for (const std::string& s : statuses) {
      if (!from.empty()) from += " UNION ALL ";
      from += std::string("(SELECT ") + columns + " FROM tasks WHERE status = " + param(s) +
              "::task_status" + common + order + ")";
    }
    from = std::string("SELECT * FROM (") + from + ") u" + order;
  }
  return from;
}

// The statement for the page `q` asks for.
std::string listSql(const ListQuery& q, std::vector<db::Param>* params) {
  static constexpr char kColumns[] =
      "id, task_type, required_device, status, attempts, max_attempts, assigned_worker_id, "
      "target_worker_id, created_at, updated_at, completed_at, result_hash, last_error";
  static constexpr auto kColumnsWithResult = db::joinSql(kColumns, ", result");
  return "SELECT row_to_json(r)::text, (EXTRACT(EPOCH FROM r.created_at) * 1000000)::bigint, "
         "r.id::text FROM (" +
         pageSql(q, true, q.withResult ? kColumnsWithResult.data() : kColumns,
                 std::to_string(q.limit + 1), params) +
         ") r ORDER BY r.created_at DESC, r.id DESC";
}

// The statement counting the tasks `q` matches on every page: one bigint, at
// most kTotalCap + 1. By status and kind alone it reads the kept counts,
// exact at any size. A time range or a worker is counted from the list's own
// index ranges (index-only: created_at and id are in each of them), and the
// count stops past kTotalCap, so no filter costs more than that many index
// entries however many tasks it matches.
std::string totalSql(const ListQuery& q, std::vector<db::Param>* params, bool* capped) {
  *capped = q.worker || q.after || q.before;
  if (!*capped) {
    std::string sql = "SELECT COALESCE(sum(n), 0)::bigint FROM task_counts WHERE true";
    if (!q.statuses.empty()) {
      std::string array(1, '{');
      for (const std::string& s : q.statuses) {
        if (array.size() > 1) array += ',';
        array += s;
      }
      array += '}';
      params->push_back(std::move(array));
      // Appended piece by piece: GCC 12 at -O3 warns falsely on "…$" + …
      sql += " AND status = ANY($";
      sql += std::to_string(params->size());
      sql += "::task_status[])";
    }
    if (q.kind) {
      params->push_back(*q.kind);
      sql += " AND task_type = $";
      sql += std::to_string(params->size());
    }
    return sql;
  }
  return "SELECT count(*) FROM (" +
         pageSql(q, false, "created_at, id", std::to_string(kTotalCap + 1), params) + ") c";
}

}  // namespace

http::Response Server::listTasks(const http::Request& r) const {
  ListQuery q;
  if (std::optional<const char*> bad = parseListQuery(r.query, &q)) {
    return http::errorResponse(400, std::string("invalid ") + *bad);
  }
  std::vector<db::Param> params;
  const std::string sql = listSql(q, &params);

  std::vector<db::Param> totalParams;
  bool capped = false;
  const std::string total = totalSql(q, &totalParams, &capped);

  db::PooledConnection conn = pool_->acquire(r.queuedAt);
  if (!conn.ok()) return http::errorResponse(500, "task list query failed");
  // The page and its total in one round trip (unnamed: the texts vary with
  // the filter).
  const db::Statement page{"", sql.c_str()};
  const db::Statement count{"", total.c_str()};
  db::Pipeline both;
  const size_t pageAt = both.add(page, std::move(params));
  const size_t countAt = both.add(count, std::move(totalParams));
  std::vector<db::Result> out = conn->run(both);
  const db::Result& res = out[pageAt];
  if (!res.ok()) return http::errorResponse(500, "task list query failed");
  const db::Result& counted = out[countAt];
  std::optional<int64_t> n =
      counted.ok() && counted.rows() == 1 ? counted.get_int(0, 0) : std::nullopt;
  if (!n) return http::errorResponse(500, "task list query failed");
  const bool exact = !capped || *n <= kTotalCap;

  const int rows = static_cast<int>(res.rows());
  const int shown = std::min(rows, q.limit);
  std::string doc = "{\"tasks\":[";
  for (int i = 0; i < shown; ++i) {
    if (i > 0) doc += ',';
    doc += res.get(i, 0);
  }
  doc += "],\"total\":";
  doc += std::to_string(std::min(*n, capped ? kTotalCap : *n));
  doc += exact ? ",\"total_exact\":true" : ",\"total_exact\":false";
  std::optional<PageCursor> last;
  if (rows > q.limit)
    last = PageCursor{std::string(res.get(shown - 1, 1)), std::string(res.get(shown - 1, 2))};
  appendNextCursor(doc, last);
  doc += '}';
  return http::jsonResponse(200, http::RawJSON{doc});
}

}  // namespace vorn::coordinator
