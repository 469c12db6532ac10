// The operator's routes over the whole history, through a running
// coordinator: "GET /v1/tasks" (filters and keyset paging),
// "GET /v1/tasks/{id}/attempts", the events' data, and
// "POST /v1/tasks/{id}/retry".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

// The task objects of a list page, as written.
std::vector<std::string> Rows(const std::string& body) {
  // An object counts as a row when it opens with {"id": and it runs to the first '}' after that. A
  // row holding a nested object or a '}' inside a string would be cut short there, so tests that
  // plant values in rows must keep braces out of them.
  std::vector<std::string> rows;
  for (size_t at = body.find("{\"id\":"); at != std::string::npos;
       at = body.find("{\"id\":", at + 1)) {
    rows.push_back(body.substr(at, body.find('}', at) - at + 1));
  }
  return rows;
}

// Requests go through the helpers below with the operator's token unless a test passes another
// one. Events() reads the database directly, so a test can check what a request stored apart from
// what it answered.
class OperatorView : public ApiTest {
 protected:
  // The query carries its own leading '?', so an empty string asks for the list with its default
  // filter and page size.
  HttpResponse List(const std::string& query, const std::string& token = kApi) {
    return api->get("/v1/tasks" + query, token);
  }
  HttpResponse Retry(const std::string& id, const std::string& token = kApi) {
    return api->post("/v1/tasks/" + id + "/retry", "", token);
  }
  HttpResponse GetTask(const std::string& id) { return api->get("/v1/tasks/" + id, kApi); }
  // Joins each event's type and data in the order they were written, for example
  // created{...},retried{"previous_status": "failed"}. The space after the colon comes from
  // PostgreSQL's own jsonb text. The id column is cast to text, not the argument to uuid, so an id
  // such as "abc" matches no row instead of failing the query; no rows give NULL, which becomes
  // "".
  std::string Events(const std::string& id) {
    return db
        .scalar(
            "SELECT string_agg(event_type || event_data::text, ',' ORDER BY id) "
            "FROM task_events WHERE task_id::text = $1",
            {id})
        .value_or("");
  }
  // A result is submitted as JSON, hence the quotes around the digest. The single iteration has to
  // match the task's, or the result is rejected.
  static std::string Digest(const std::string& input) {
    return "\"" + computeSHA256Batch(input, 1) + "\"";
  }
};

// 60 tasks over 12 distinct times (five share each), of every status and
// both kinds, three of them leased to `worker`: every page boundary falls
// between tasks created at the same instant somewhere.
void Seed(TestDatabase& db, const std::string& worker) {
  // Everything follows from i. For i = 7: 7 % 3 is 1, so the kind is sha256_batch; 1 + 7 % 5 is 3,
  // and PostgreSQL arrays start at 1, so the status is succeeded; 7 / 5 is 1, so it was created at
  // 00:01. Running rows are those with i % 5 = 1, and of these 1, 6, 11 and 16 go to the worker.
  // Their leases end an hour ahead, so they do not lapse while a test runs.
  db.exec(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, status, assigned_worker_id, lease_token, lease_expires_at, last_error, "
      "created_at) "
      "SELECT CASE WHEN i % 3 = 0 THEN 'vector_add_f32' ELSE 'sha256_batch' END, 'cpu', '{}', "
      "repeat('0', 64), 0, 3, "
      "(ARRAY['queued','running','succeeded','failed','cancelled'])[1 + i % 5]::task_status, "
      "CASE WHEN i % 5 = 1 AND i < 20 THEN $1::uuid END, "
      "CASE WHEN i % 5 = 1 THEN gen_random_uuid() END, "
      "CASE WHEN i % 5 = 1 THEN now() + interval '1 hour' END, "
      "CASE WHEN i % 5 = 3 THEN 'invalid result' END, "
      "timestamptz '2026-01-01 00:00:00+00' + (i / 5) * interval '1 minute' "
      "FROM generate_series(0, 59) i",
      {worker});
}

// Follows next_cursor from page to page, joins the ids seen and compares them with one SQL query
// over the same filter. A gap, a repeat or a wrong order among tasks of the same instant each
// makes the two strings differ.
TEST_F(OperatorView, ListPagesThroughEveryFilterWithoutGapsOrRepeats) {
  EnrolledWorker w = Enroll();
  Seed(db, w.id);
  struct Case {
    std::string query;  // added to "?limit=N"
    std::string where;  // the same filter in SQL
  };
  // Both time bounds are checked through offsets: 05:37 at +05:30 is 00:07 UTC, once with the plus
  // sign escaped as %2B and once, for 05:38, sent as it is. The lower bound includes its instant
  // and the upper one excludes it. Seeded times are whole minutes, so a lower bound just under
  // 00:03 selects the same rows as 00:03 itself. The worker holds running rows alone, so adding
  // status=running to its filter changes nothing.
  const Case cases[] = {
      {"", "true"},
      {"&status=failed", "status = 'failed'"},
      {"&status=cancelled,queued", "status IN ('cancelled', 'queued')"},
      {"&status=failed,failed,succeeded", "status IN ('failed', 'succeeded')"},
      {"&kind=vector_add_f32", "task_type = 'vector_add_f32'"},
      {"&kind=sha256_batch&status=running,failed",
       "task_type = 'sha256_batch' AND status IN ('running', 'failed')"},
      {"&worker=" + w.id, "assigned_worker_id = '" + w.id + "'"},
      {"&worker=" + w.id + "&status=running", "assigned_worker_id = '" + w.id + "'"},
      {"&created_after=2026-01-01T00:03:00Z&created_before=2026-01-01T05:37:00%2B05:30",
       "created_at >= '2026-01-01 00:03:00+00' AND created_at < '2026-01-01 00:07:00+00'"},
      {"&created_after=2026-01-01T00:02:59.999999500Z&status=succeeded",
       "created_at >= '2026-01-01 00:03:00+00' AND status = 'succeeded'"},
      {"&created_after=2026-01-01T05:38:00+05:30&kind=sha256_batch",
       "created_at >= '2026-01-01 00:08:00+00' AND task_type = 'sha256_batch'"},
      {"&created_before=2026-01-01T00:00:00Z", "false"},
  };
  for (const Case& c : cases) {
    // A limit of 1 puts a page boundary between every two rows, 7 cuts the groups of five at
    // shifting places, and 500 fits the whole table in one page.
    for (int limit : {1, 7, 500}) {
      SCOPED_TRACE(c.query + " limit " + std::to_string(limit));
      // Ties on created_at are broken by id, which gives the five tasks of one minute a fixed
      // order. When nothing matches, string_agg yields NULL; coalesce turns it into "", which is
      // what `seen` holds after an empty page.
      const std::string expected =
          db.scalar(
                "SELECT coalesce(string_agg(id::text, ',' ORDER BY created_at DESC, id DESC), "
                "'') FROM tasks WHERE " +
                c.where)
              .value_or("?");
      std::string seen;
      std::string cursor;
      // 60 rows at limit 1 need about 60 pages, so 70 is enough for a correct walk and still ends
      // one whose cursor goes round in circles. Such a walk then fails the comparison with
      // `expected`.
      for (int page = 0; page < 70; ++page) {
        HttpResponse r = List("?limit=" + std::to_string(limit) + c.query +
                              (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        const std::vector<std::string> rows = Rows(r.body);
        EXPECT_LE(rows.size(), static_cast<size_t>(limit));
        for (const std::string& row : rows) {
          seen += (seen.empty() ? "" : ",") + JsonMember(row, "id").value_or("?");
        }
        const size_t at = r.body.find("\"next_cursor\":");
        ASSERT_NE(at, std::string::npos) << r.body;
        // The literal is exactly 20 characters long, with the closing brace and the newline, so
        // this also checks that next_cursor is the last member of the reply.
        if (r.body.compare(at, 20, "\"next_cursor\":null}\n") == 0) break;
        cursor = JsonMember(r.body, "next_cursor").value_or("");
        ASSERT_FALSE(cursor.empty()) << r.body;
        // Reached when a further page was promised, so this page must be full; the last page has
        // already left the loop and may be short or empty.
        ASSERT_EQ(rows.size(), static_cast<size_t>(limit)) << "a short page before the last";
      }
      EXPECT_EQ(seen, expected);
    }
  }
}

TEST_F(OperatorView, ListRowsAreTheDashboardsTaskRows) {
  EnrolledWorker w = Enroll();
  Seed(db, w.id);
  // The characters <, & and " each need escaping, so the rows compared below also show that both
  // routes escape a stored error in the same way.
  db.exec("UPDATE tasks SET last_error = '<a & \"b\">' WHERE status = 'failed'");
  HttpResponse dash = api->get("/v1/dashboard", kApi);
  HttpResponse list = List("?limit=500");
  ASSERT_EQ(list.status, 200);
  const std::vector<std::string> rows = Rows(list.body);
  ASSERT_EQ(rows.size(), 60u);
  for (const std::string& row : rows) {
    // The row must occur in the dashboard's reply byte for byte, so a difference in member order,
    // spacing or time format fails here as well as a wrong value.
    EXPECT_NE(dash.body.find(row), std::string::npos) << row;
  }
  EXPECT_NE(list.body.find(R"("last_error":"\u003ca \u0026 \"b\"\u003e")"), std::string::npos);
  EXPECT_EQ(list.body.substr(0, 10), "{\"tasks\":[");
  EXPECT_EQ(List("").body, List("?limit=50").body);  // the default page
  EXPECT_EQ(Rows(List("").body).size(), 50u);
  // The worker's seeded rows are all running, so asking for its failed ones matches nothing and
  // shows the full shape of an empty page.
  EXPECT_EQ(List("?status=failed&kind=vector_add_f32&worker=" + w.id).body,
            "{\"tasks\":[],\"total\":0,\"total_exact\":true,\"next_cursor\":null}\n");
}

TEST_F(OperatorView, TotalCountsTheWholeFilterOnEveryPage) {
  EnrolledWorker w = Enroll();
  Seed(db, w.id);
  // By status and kind the total comes from the kept counts, by time range
  // or worker from the rows; both must match the filter's rows.
  struct Case {
    std::string query;
    std::string where;
  };
  const Case cases[] = {
      {"", "true"},
      {"&status=cancelled", "status = 'cancelled'"},
      {"&status=failed,cancelled,failed", "status IN ('failed', 'cancelled')"},
      {"&kind=vector_add_f32", "task_type = 'vector_add_f32'"},
      {"&kind=sha256_batch&status=queued,running",
       "task_type = 'sha256_batch' AND status IN ('queued', 'running')"},
      {"&worker=" + w.id, "assigned_worker_id = '" + w.id + "'"},
      {"&created_after=2026-01-01T00:03:00Z&created_before=2026-01-01T00:07:00Z",
       "created_at >= '2026-01-01 00:03:00+00' AND created_at < '2026-01-01 00:07:00+00'"},
      {"&created_after=2026-01-01T00:03:00Z&status=cancelled,succeeded&kind=sha256_batch",
       "created_at >= '2026-01-01 00:03:00+00' AND status IN ('cancelled', 'succeeded') AND "
       "task_type = 'sha256_batch'"},
      {"&created_before=2026-01-01T00:00:00Z", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string want = db.scalar("SELECT count(*) FROM tasks WHERE " + c.where).value_or("?");
    HttpResponse first = List("?limit=2" + c.query);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find("],\"total\":" + want + ",\"total_exact\":true,\"next_cursor\":"),
              std::string::npos)
        << first.body;
    // With two rows a page, a filter that matches nothing has no second page to ask for. Where
    // there is one, its total must equal the first page's: the cursor moves the page but must not
    // narrow the count.
    const std::string cursor = JsonMember(first.body, "next_cursor").value_or("null");
    if (cursor != "null") {
      EXPECT_EQ(JsonMember(List("?limit=2" + c.query + "&cursor=" + cursor).body, "total"), want);
    }
  }

  // Past 10,000 rows a time range says "at least 10,000"; the kept counts
  // stay exact at any size.
  db.exec(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, status, created_at) "
      "SELECT 'sha256_batch', 'cpu', '{}', repeat('0', 64), 0, 3, 'cancelled', "
      "timestamptz '2026-02-01 00:00:00+00' + i * interval '1 millisecond' "
      "FROM generate_series(1, 10050) i");
  // The range takes in the seeded minutes 3 to 11, which is 9 * 5 = 45 rows, and the 10,050 new
  // ones. The true count of 10,095 is over the bound, so the reply stops at 10000 and marks it as
  // not exact.
  HttpResponse wide = List("?limit=1&created_after=2026-01-01T00:03:00Z");
  EXPECT_EQ(JsonMember(wide.body, "total"), "10000");
  EXPECT_EQ(JsonMember(wide.body, "total_exact"), "false");
  // The same bulk rows counted by status: 12 seeded and 10,050 new make 10,062, which is past the
  // bound but must be given in full.
  HttpResponse counted = List("?limit=1&status=cancelled");
  EXPECT_EQ(JsonMember(counted.body, "total"),
            db.scalar("SELECT count(*) FROM tasks WHERE status = 'cancelled'"));
  EXPECT_EQ(JsonMember(counted.body, "total_exact"), "true");
  // The new rows are one millisecond apart. The lower bound includes i = 1 and the upper one, at
  // ten seconds, excludes i = 10000, which leaves 9,999 rows: one under the bound, so the total
  // must still be exact.
  HttpResponse narrow =
      List("?limit=1&created_after=2026-02-01T00:00:00.001Z&created_before=2026-02-01T00:00:10Z");
  EXPECT_EQ(JsonMember(narrow.body, "total"), "9999");
  EXPECT_EQ(JsonMember(narrow.body, "total_exact"), "true");
}

// include=result adds each row's stored result after its thirteen members,
// whichever index the page is read from; without it the rows are unchanged.
TEST_F(OperatorView, ListIncludesResultsOnRequest) {
  EnrolledWorker w = Enroll();
  Seed(db, w.id);
  // Putting the row's own id in its result shows a result attached to the wrong task, and '<'
  // shows whether results are escaped like the other members.
  db.exec(
      "UPDATE tasks SET result = jsonb_build_array(1.5, 'x<y', id::text) "
      "WHERE status = 'succeeded'");
  for (const std::string& filter :
       std::vector<std::string>{"", "&status=succeeded,failed", "&kind=vector_add_f32",
                                "&worker=" + w.id, "&status=succeeded"}) {
    SCOPED_TRACE(filter);
    HttpResponse plain = List("?limit=500" + filter);
    HttpResponse full = List("?limit=7&include=result" + filter);
    ASSERT_EQ(full.status, 200) << full.body;
    std::vector<std::string> rows = Rows(plain.body);
    // The plain list has the same order, so its first rows are the ones on the page of seven. The
    // minimum matters for the worker's filter: it matches four rows, and a plain resize to 7 would
    // add empty strings.
    rows.resize(std::min<size_t>(rows.size(), 7));
    // Rows() ends each row at its first '}', which the results hold none of.
    std::string expected = "{\"tasks\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string id = JsonMember(rows[i], "id").value_or("?");
      const std::string status = JsonMember(rows[i], "status").value_or("?");
      expected += (i > 0 ? "," : "") + rows[i].substr(0, rows[i].size() - 1) + ",\"result\":" +
                  (status == "succeeded" ? "[1.5,\"x\\u003cy\",\"" + id + "\"]" : "null") + "}";
    }
    // A result array ends in ']' followed by '}', so the first ']' directly before "total" is the
    // end of the task list.
    EXPECT_EQ(full.body.substr(0, full.body.find("],\"total\"")), expected);
  }
  EXPECT_EQ(Rows(List("?limit=500").body).size(), 60u);
  EXPECT_EQ(List("?limit=500").body.find("\"result\":"), std::string::npos);
}

TEST_F(OperatorView, BadParametersAndMissingTokens) {
  const std::string id = NewShaTask();
  struct Case {
    std::string query;
    const char* message;
  };
  // The limit cases sit on both edges of the range 1 to 500. A parameter that is present but empty
  // is an error rather than a missing filter, a list may not end in a comma, 30 February is
  // refused although it is well formed, and times need a zone.
  const Case cases[] = {
      {"?status=done", "invalid status"},
      {"?status=", "invalid status"},
      {"?status=failed,", "invalid status"},
      {"?status=Failed", "invalid status"},
      {"?kind=matrix", "invalid kind"},
      {"?worker=abc", "invalid worker"},
      {"?created_after=2026-01-01", "invalid created_after"},
      {"?created_after=2026-02-30T00:00:00Z", "invalid created_after"},
      {"?created_before=2026-01-01T00:00:00", "invalid created_before"},
      {"?created_before=2026-01-01T00:00:00.Z", "invalid created_before"},
      {"?limit=0", "invalid limit"},
      {"?limit=501", "invalid limit"},
      {"?limit=-1", "invalid limit"},
      {"?limit=1.5", "invalid limit"},
      {"?limit=", "invalid limit"},
      {"?cursor=abc", "invalid cursor"},
      {"?cursor=%ZZ", "invalid cursor"},
      {"?cursor=MTIzLGFiYw", "invalid cursor"},  // "123,abc"
      {"?cursor=", "invalid cursor"},
      {"?include=payload", "invalid include"},
      {"?include=", "invalid include"},
      {"?include=result,result", "invalid include"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = List(c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody(c.message));
  }
  // A parameter the route does not know is ignored, unlike a known one with a bad value.
  EXPECT_EQ(List("?unknown=1&limit=2").status, 200);

  EnrolledWorker w = Enroll();
  struct Route {
    std::string method, path;
  };
  const Route routes[] = {{"GET", "/v1/tasks"},
                          {"GET", "/v1/tasks/" + id + "/attempts"},
                          {"POST", "/v1/tasks/" + id + "/retry"}};
  for (const Route& rt : routes) {
    // The worker's token is valid on the worker routes, so its 401 here shows that the operator's
    // routes tell the two kinds apart. The task in the paths exists, so the refusal cannot come
    // from a missing task.
    for (const std::string& token : {std::string(), w.token, std::string("wrong")}) {
      SCOPED_TRACE(rt.method + " " + rt.path + " with '" + token + "'");
      HttpResponse r =
          rt.method == "GET" ? api->get(rt.path, token) : api->post(rt.path, "", token);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, ErrorBody("unauthorized"));
    }
  }
}

TEST_F(OperatorView, AttemptsNewestFirstAndEventData) {
  EnrolledWorker w = Enroll();
  // With three attempts allowed, the rejected result below puts the task back in the queue, and
  // being the only task it is what the second claim receives.
  const std::string id = NewShaTask("a", 1, ",\"max_attempts\":3");
  Claimed first = ClaimOne(w);
  ASSERT_EQ(Submit(w, id, first.lease, "\"wrong\"").status, 422);
  Claimed second = ClaimOne(w);
  ASSERT_EQ(second.task, id);

  // Taken as JSON text, quotes included, so that it can be placed in the expected body and
  // compared to the last digit.
  const std::string finished = *db.scalar(
      "SELECT to_json(finished_at)::text FROM task_attempts WHERE lease_token = $1::uuid",
      {first.lease});
  HttpResponse r = api->get("/v1/tasks/" + id + "/attempts", kApi);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[{\"attempt_no\":2,\"worker_id\":\"" + w.id +
                        "\",\"worker_name\":\"test-worker\",\"status\":\"running\","
                        "\"error_code\":null,\"finished_at\":null,\"result_hash\":null},"
                        "{\"attempt_no\":1,\"worker_id\":\"" +
                        w.id +
                        "\",\"worker_name\":\"test-worker\",\"status\":\"failed\","
                        "\"error_code\":\"invalid_result\",\"finished_at\":" +
                        finished + ",\"result_hash\":null}]\n");

  HttpResponse accepted = Submit(w, id, second.lease, Digest("a"));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  r = api->get("/v1/tasks/" + id + "/attempts", kApi);
  EXPECT_NE(r.body.find("\"status\":\"succeeded\",\"error_code\":null,\"finished_at\":\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"result_hash\":\"" +
                        JsonMember(accepted.body, "result_hash").value_or("?") + "\"}"),
            std::string::npos)
      << r.body;

  const std::string fresh = NewShaTask("b");
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // A known task that was never claimed gives an empty array, which a caller can tell from the 404
  // of an unknown one.
  const Case cases[] = {
      {fresh, 200, "[]\n"},
      {"00000000-0000-4000-8000-000000000000", 404, ErrorBody("task not found")},
      {"abc", 400, ErrorBody("invalid task ID")},
  };
  for (const Case& c : cases) {
    HttpResponse a = api->get("/v1/tasks/" + c.id + "/attempts", kApi);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body, c.body) << c.id;
  }

  // Events: without "data=1" exactly as before; with it, each event's data.
  const std::string plain = *db.scalar(
      "SELECT json_agg(x)::text FROM (SELECT event_type, created_at FROM task_events "
      "WHERE task_id = $1::uuid ORDER BY created_at DESC, id DESC) x",
      {id});
  const std::string withData = *db.scalar(
      "SELECT json_agg(x)::text FROM (SELECT event_type, created_at, event_data FROM task_events "
      "WHERE task_id = $1::uuid ORDER BY created_at DESC, id DESC) x",
      {id});
  // PostgreSQL puts spaces and newlines between JSON tokens, while the replies hold none and end
  // in one newline. `in` flips at each quote not preceded by a backslash, so spaces inside strings
  // are kept.
  auto compact = [](std::string s) {
    std::string out;
    bool in = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) in = !in;
      if (in || (s[i] != ' ' && s[i] != '\n')) out += s[i];
    }
    return out + "\n";
  };
  // Only data=1 adds the event data; 0, an empty value and an unrelated parameter must all give
  // the plain list.
  for (const char* q : {"", "?data=0", "?data=", "?other=1"}) {
    EXPECT_EQ(api->get("/v1/tasks/" + id + "/events" + std::string(q), kApi).body, compact(plain))
        << q;
  }
  HttpResponse data = api->get("/v1/tasks/" + id + "/events?data=1", kApi);
  EXPECT_EQ(data.body, compact(withData));
  EXPECT_NE(data.body.find(R"("event_data":{"reason":"invalid_result"})"), std::string::npos);
}

TEST_F(OperatorView, RetryAnswersByTheTaskStatus) {
  // Retries are announced over Redis, so the coordinator is started against the server the
  // subscriber listens on. The subscriber has to be in place before the retries, since Redis does
  // not keep published messages for later listeners.
  Start({{"REDIS_ADDR", Harness().redis_addr}});
  RedisSubscriber sub(Harness().redis_addr);
  ASSERT_TRUE(sub.ok());
  EnrolledWorker w = Enroll();
  // The order of the setup matters: each task is claimed before the next is created, so ClaimOne
  // has a single queued task to choose from. Tasks meant to stay queued or to be cancelled come
  // last.
  const std::string running = NewShaTask("running");
  ASSERT_EQ(ClaimOne(w).task, running);
  const std::string done = NewShaTask("succeeded");
  Claimed d = ClaimOne(w);
  ASSERT_EQ(Submit(w, done, d.lease, Digest("succeeded")).status, 200);
  // One allowed attempt makes a single rejected result final; with more, the task would return to
  // the queue and not become failed.
  const std::string failed = NewShaTask("failed", 1, ",\"max_attempts\":1");
  Claimed f = ClaimOne(w);
  ASSERT_EQ(Submit(w, failed, f.lease, Digest("other")).status, 422);
  const std::string queued = NewShaTask("queued");
  const std::string cancelled = NewShaTask("cancelled");
  ASSERT_EQ(api->post("/v1/tasks/" + cancelled + "/cancel", "", kApi).status, 200);
  ASSERT_EQ(api->post("/v1/tasks/" + queued + "/cancel", "", kApi).status, 200);
  const std::string stillQueued = NewShaTask("still queued");
  // Throws away what the setup announced, so the count for each case below sees the retry's own
  // message.
  sub.drain();

  struct Case {
    const char* name;
    std::string id;
    int status;
    std::string body;  // the error body; for 200 the task's "retried" event
  };
  const Case cases[] = {
      {"failed", failed, 200, R"(retried{"previous_status": "failed"})"},
      {"cancelled", cancelled, 200, R"(retried{"previous_status": "cancelled"})"},
      {"queued", stillQueued, 409, ErrorBody("task is not finished")},
      {"running", running, 409, ErrorBody("task is not finished")},
      {"succeeded", done, 409, ErrorBody("task already succeeded")},
      {"unknown", "00000000-0000-4000-8000-000000000000", 404, ErrorBody("task not found")},
      {"not a uuid", "abc", 400, ErrorBody("invalid task ID")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the unknown and malformed ids this is an error reply, which must be the same afterwards
    // too.
    const std::string before = GetTask(c.id).body;
    HttpResponse r = Retry(c.id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // A refused retry must leave both the task and its history as they were.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(GetTask(c.id).body, before);
      EXPECT_EQ(Events(c.id).find("retried"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.body, GetTask(c.id).body);
    EXPECT_EQ(JsonMember(r.body, "status"), "queued");
    // A retry sets attempts back to 0, keeps max_attempts and clears the lease. It leaves
    // last_error in place: the failed task still reads "invalid result", while the cancelled one
    // had none and shows '-'.
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', status, attempts, max_attempts, "
                        "assigned_worker_id IS NULL AND lease_token IS NULL AND "
                        "lease_expires_at IS NULL, coalesce(last_error, '-')) "
                        "FROM tasks WHERE id = $1::uuid",
                        {c.id}),
              c.id == failed ? "queued|0|1|t|invalid result" : "queued|0|3|t|-");
    // The newest event stands after the last comma. This holds because a retried event's data has
    // a single member and so no comma of its own.
    const std::string events = Events(c.id);
    EXPECT_EQ(events.substr(events.rfind(',') + 1), c.body);
    // Announced like a new task (other tests publish on the same server).
    const std::vector<std::string> heard = sub.drain();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), c.id), 1);
  }

  // The retried failed task is claimable again with a fresh budget; its new
  // attempt is listed first.
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));
  EXPECT_EQ(KeptQueue(db), StoredQueue(db));
  // Three tasks are queued now: both retried ones and the one still queued. The failed one was
  // created first and is expected first.
  Claimed again = ClaimOne(w);
  ASSERT_EQ(again.task, failed);
  HttpResponse attempts = api->get("/v1/tasks/" + failed + "/attempts", kApi);
  // rfind with position 0 tests for a prefix. Attempt numbers restart at 1 after a retry, so the
  // number alone cannot tell the new attempt from the old; the positions of the two statuses show
  // the order.
  EXPECT_EQ(attempts.body.rfind(R"([{"attempt_no":1,"worker_id":")" + w.id + "\"", 0), 0u)
      << attempts.body;
  EXPECT_NE(attempts.body.find(R"("status":"running")"), std::string::npos);
  EXPECT_LT(attempts.body.find(R"("status":"running")"),
            attempts.body.find(R"("status":"failed")"));
  ASSERT_EQ(Submit(w, failed, again.lease, Digest("failed")).status, 200);
  // The same task that could be retried when failed is refused once it has succeeded.
  EXPECT_EQ(Retry(failed).body, ErrorBody("task already succeeded"));
}

}  // namespace
}  // namespace vorn::test
