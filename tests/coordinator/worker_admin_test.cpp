// The operator's workers: the paged list with its online filter, and
// revocation (the token stops working, the leases go back to the queue).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "support/sync.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Lists and revokes workers with the operator's token and compares the replies with the workers
// table and the dashboard. Paging runs in a loop: the next_cursor of one reply goes into the query
// of the next until it reads "null". Heartbeat and creation times are set by SQL, so no test has
// to wait for a worker to go stale. The last test follows one revocation through its effects, from
// the lease passed to a waiting worker to the refused token, the dashboard and the gauge.
class WorkerAdminTest : public ApiTest {
 protected:
  // The query brings its own leading question mark; an empty one asks for the defaults.
  HttpResponse List(const std::string& query) { return api->get("/v1/workers" + query, kApi); }
  HttpResponse Revoke(const std::string& id) {
    return api->post("/v1/workers/" + id + "/revoke", "", kApi);
  }
  // The ids of a reply's workers, comma-separated, in reply order.
  std::string Ids(const HttpResponse& r) {
    // The database parses the reply. WITH ORDINALITY numbers the array elements, which keeps them
    // in reply order when they are joined. An empty list gives an empty string, and "?" stands for
    // a query that returned no value, so it cannot pass for an id list.
    return db
        .scalar(
            "SELECT coalesce(string_agg(e->>'id', ',' ORDER BY n), '') FROM "
            "json_array_elements($1::json->'workers') WITH ORDINALITY AS x(e, n)",
            {r.body})
        .value_or("?");
  }
  // A JSON null comes back as the text "null" and ends the paging loop. A missing member gives an
  // empty string, which would ask for the first page again.
  std::string Cursor(const HttpResponse& r) {
    return JsonMember(r.body, "next_cursor").value_or("");
  }
};

TEST_F(WorkerAdminTest, PagesWalkEveryWorkerNewestFirstWithTheDashboardsFields) {
  for (int i = 0; i < 7; ++i) Enroll();
  // Three share a creation time: the id orders them.
  db.exec(
      "UPDATE workers SET created_at = '2025-01-01T00:00:00Z' WHERE id IN "
      "(SELECT id FROM workers ORDER BY id LIMIT 3)");
  // The three workers with the old date come last, ordered among themselves by descending id.
  const std::string want =
      db.scalar("SELECT string_agg(id::text, ',' ORDER BY created_at DESC, id DESC) FROM workers")
          .value_or("");

  struct Case {
    std::string limit;
    int pages;
  };
  // Seven workers at limit 3 make pages of 3, 3 and 1. The second boundary falls between two
  // workers with equal creation times, so a cursor holding the time alone would skip or repeat
  // one. Limit 7 fills its page exactly and must not announce a further, empty page.
  for (const Case& c : std::vector<Case>{{"1", 7}, {"3", 3}, {"7", 1}, {"500", 1}}) {
    std::vector<std::string> seen;
    std::string cursor;
    int pages = 0;
    do {
      // The cursor goes into the URL unescaped, which the base64url alphabet allows.
      HttpResponse r = List("?limit=" + c.limit + (cursor.empty() ? "" : "&cursor=" + cursor));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.header("cache-control"), "no-store");
      seen.push_back(Ids(r));
      cursor = Cursor(r);
      ++pages;
      // Ends the loop if the cursor never becomes null; the longest proper walk takes 7 pages.
      ASSERT_LE(pages, 8);
    } while (cursor != "null");
    std::string all;
    for (const std::string& s : seen) all += (all.empty() ? "" : ",") + s;
    EXPECT_EQ(all, want) << "limit " << c.limit;
    EXPECT_EQ(pages, c.pages) << "limit " << c.limit;
  }

  // Default page size is 50; each row is the dashboard's worker plus "revoked".
  HttpResponse list = List("");
  HttpResponse dash = api->get("/v1/dashboard", kApi);
  EXPECT_EQ(Cursor(list), "null");
  // Array order counts in a jsonb comparison but member order does not, hence the comparison of
  // the raw text further down.
  EXPECT_EQ(db.scalar("SELECT ($1::json->'workers')::jsonb = (SELECT jsonb_agg(e::jsonb || "
                      "'{\"revoked\":false}') FROM json_array_elements($2::json->'workers') e)",
                      {list.body, dash.body}),
            "t");
  // Member order and formats too: the first row starts as the dashboard's.
  const std::string dashFirst = dash.body.substr(dash.body.find("[{") + 1);
  const std::string listFirst = list.body.substr(list.body.find("[{") + 1);
  // The list's row is cut before its revoked member and the dashboard's before its closing brace,
  // which leaves the same span of text from both.
  EXPECT_EQ(listFirst.substr(0, listFirst.find(",\"revoked\":false}")),
            dashFirst.substr(0, dashFirst.find('}')));
}

TEST_F(WorkerAdminTest, OnlineFilterCountsNeitherStaleNorRevokedWorkers) {
  EnrolledWorker live = Enroll();
  EnrolledWorker stale = Enroll();
  EnrolledWorker revoked = Enroll();
  db.exec("UPDATE workers SET last_heartbeat_at = NOW() - INTERVAL '3 minutes' WHERE id = $1",
          {stale.id});
  // Its heartbeat is still fresh from enrolment, so the revocation alone must take it out of the
  // online list.
  ASSERT_EQ(Revoke(revoked.id).status, 200);
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // newest first
  };
  // The expected ids run against the order of enrolment: revoked, stale, live. The row with limit
  // 1 shows that the limit applies to the workers left by the filter.
  for (const Case& c : std::vector<Case>{{"?online=true", {live.id}},
                                         {"?online=false", {revoked.id, stale.id}},
                                         {"?online=false&limit=1", {revoked.id}},
                                         {"", {revoked.id, stale.id, live.id}}}) {
    HttpResponse r = List(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string want;
    for (const std::string& id : c.ids) want += (want.empty() ? "" : ",") + id;
    EXPECT_EQ(Ids(r), want) << c.query;
  }
  // The filter is sent again along with the cursor. The live worker is older still, but it must
  // not count as a further row, so the cursor after this page is null.
  HttpResponse second =
      List("?online=false&limit=1&cursor=" + Cursor(List("?online=false&limit=1")));
  EXPECT_EQ(Ids(second), stale.id);
  EXPECT_EQ(Cursor(second), "null");
}

TEST_F(WorkerAdminTest, EveryPageCountsAllOnlineWorkersAndTheirCores) {
  EnrolledWorker revoked = Enroll();
  ASSERT_EQ(Revoke(revoked.id).status, 200);
  // 250 live workers of 3 cores and 40 stale ones: more than any page holds.
  db.exec(
      "INSERT INTO workers (name, token_hash, status, cpu_cores, memory_bytes, gpu_vendor, "
      "gpu_model, gpu_vram_bytes, gpu_driver, cuda_version, last_heartbeat_at) "
      "SELECT 'w' || i, md5(i::text), 'online', 3, 0, '', '', 0, '', '', "
      "CASE WHEN i <= 250 THEN NOW() ELSE NOW() - INTERVAL '5 minutes' END "
      "FROM generate_series(1, 290) i");
  for (const char* query : {"?limit=1", "?online=false&limit=5", "?online=true", ""}) {
    HttpResponse r = List(query);
    ASSERT_EQ(r.status, 200) << r.body;
    // The totals cover all workers, whatever the page or filter: 250 workers of 3 cores give 750.
    // The leading bracket ties the match to the end of the workers array.
    EXPECT_NE(r.body.find("],\"online_count\":250,\"online_cpu_cores\":750,\"next_cursor\":"),
              std::string::npos)
        << query;
  }
}

TEST_F(WorkerAdminTest, RefusesBadParametersAndIdsAndOtherTokens) {
  Enroll();
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  };
  const std::string limitMsg = "limit must be a whole number from 1 to 500";
  // A well-formed UUID held by no worker, so the request passes the id check and reaches the 404.
  const std::string unknown = "0191a0c4-0000-7000-8000-000000000000";
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/workers?limit=0", 400, limitMsg},
           {"GET", "/v1/workers?limit=501", 400, limitMsg},
           {"GET", "/v1/workers?limit=-1", 400, limitMsg},
           {"GET", "/v1/workers?limit=", 400, limitMsg},
           {"GET", "/v1/workers?limit=2x", 400, limitMsg},
           {"GET", "/v1/workers?online=yes", 400, "online must be true or false"},
           {"GET", "/v1/workers?online", 400, "online must be true or false"},
           {"GET", "/v1/workers?cursor=abc", 400, "invalid cursor"},
           {"GET", "/v1/workers?cursor=%zz", 400, "invalid cursor"},
           // base64url of "1,abc": the id in it is no UUID.
           {"GET", "/v1/workers?cursor=MSxhYmM", 400, "invalid cursor"},
           {"POST", "/v1/workers/abc/revoke", 400, "invalid worker ID"},
           {"POST", "/v1/workers/" + unknown + "/revoke", 404, "worker not found"},
       }) {
    HttpResponse r = c.method == "GET" ? api->get(c.target, kApi) : api->post(c.target, "", kApi);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.target;
  }
  EnrolledWorker w = Enroll();
  // No token at all, and a token that is valid for the worker routes: neither may open the
  // operator's routes.
  for (const std::string& token : {std::string(), w.token}) {
    EXPECT_EQ(api->get("/v1/workers", token).body, ErrorBody("unauthorized"));
    HttpResponse r = api->post("/v1/workers/" + w.id + "/revoke", "", token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ErrorBody("unauthorized"));
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM workers WHERE revoked_at IS NOT NULL"), "0");
}

TEST_F(WorkerAdminTest, RevokedWorkerIsShutOutAndItsLeaseGoesBackUnused) {
  EnrolledWorker a = Enroll();
  EnrolledWorker b = Enroll();
  // One attempt only: a revocation that used it would leave nothing to claim.
  const std::string id = NewShaTask("x", 1, R"(,"max_attempts":1)");
  auto [task, lease] = ClaimOne(a);
  ASSERT_EQ(task, id);

  // b waits for work; the handed-back task must reach it without a new claim.
  HttpConnection waiting(coordinator.port());
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /v1/worker/tasks/claim?wait=20 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               b.token + "\r\n\r\n");
  // Shows that b's request is really parked before the revocation; an immediate answer would prove
  // nothing about waking it.
  ASSERT_TRUE(waiting.quiet(300ms)) << "the claim was answered at once";

  HttpResponse r = Revoke(a.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonMember(r.body, "id"), a.id);
  EXPECT_EQ(JsonMember(r.body, "revoked"), "true");
  EXPECT_EQ(JsonMember(r.body, "online"), "false");

  std::optional<HttpResponse> got = waiting.read(false, 10s);  // well inside the 20 s wait
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(JsonMember(got->body, "task_id"), id);
  // Still attempt 1, although a had already claimed the task: the revoked lease was not charged.
  // With max_attempts at 1, a charged one would have left the task unclaimable.
  EXPECT_EQ(JsonMember(got->body, "attempt"), "1");
  // Looked up by a's lease token, because b's claim has an attempt row of its own.
  EXPECT_EQ(db.scalar("SELECT concat_ws('|', status, error_code) FROM task_attempts "
                      "WHERE lease_token = $1::uuid",
                      {lease}),
            "expired|released");

  // Every worker route answers as for a token nobody holds.
  const std::string bad = ErrorBody("invalid worker token");
  const std::string leaseBody = R"({"lease_token":")" + lease + "\"}";
  // The list is built in full before the loop starts, so all six requests are sent ahead of the
  // first check.
  for (const HttpResponse& refused :
       {api->post("/v1/workers/heartbeat", "", a.token), Claim(a),
        api->get("/v1/worker/tasks/claim?wait=5", a.token), Renew(a, id, lease),
        api->post("/v1/worker/tasks/" + id + "/release", leaseBody, a.token),
        Submit(a, id, lease, R"({"digest":"00"})")}) {
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, bad);
  }

  // Idempotent: the same worker again, revoked at the first time.
  const std::string at =
      db.scalar("SELECT revoked_at::text FROM workers WHERE id = $1", {a.id}).value_or("");
  // Apart from the equal reply, the stored time is compared as text, so a second revocation that
  // wrote a new time would show.
  HttpResponse again = Revoke(a.id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(db.scalar("SELECT revoked_at::text FROM workers WHERE id = $1", {a.id}), at);

  // Never online again, whatever its heartbeat says.
  db.exec("UPDATE workers SET last_heartbeat_at = NOW()");
  HttpResponse dash = api->get("/v1/dashboard", kApi);
  // Sorting on a condition puts false before true, so b comes first and the revoked a last.
  EXPECT_EQ(db.scalar("SELECT string_agg((e->>'online'), ',' ORDER BY e->>'id' = $2) FROM "
                      "json_array_elements($1::json->'workers') e",
                      {dash.body, a.id}),
            "true,false");
  // The gauges are refreshed once a second.
  EXPECT_TRUE(PollUntil(
      [&] {
        // The newlines on both sides make this match a whole line; without the last one, a value
        // of 10 would match as well.
        return api->get("/metrics", kApi).body.find("\nvorn_workers_online 1\n") !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(Ids(List("?online=true")), b.id);
}

}  // namespace
}  // namespace vorn::test
