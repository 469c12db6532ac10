// The console's snapshot, "GET /v1/dashboard" (Server::dashboard, behind
// apiAuth): one document built by the database in one statement, so every
// part of it comes from one view of the tables.
//
// 200 with "Cache-Control: no-store" and
//   {"workers":[...],"tasks":[...],"totals":{"queued":n,"running":n,
//    "succeeded":n,"failed":n},"server_time":"..."}
// passed through compacted (member order as built, <, > and & escaped);
// at most 200 workers and 200 tasks, newest first, while the totals count the
// whole table. 500 {"error":"dashboard query failed"} otherwise, without the
// Cache-Control header.
#ifndef VORN_COORDINATOR_API_DASHBOARD_H_
#define VORN_COORDINATOR_API_DASHBOARD_H_

#include "db/pool.h"

namespace vorn::coordinator {

// No parameters; one row, one column: the document as JSON text.
extern const db::Statement kDashboardSnapshot;

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_DASHBOARD_H_
