// The rate over time: tasks created, succeeded and failed per minute, kept
// by triggers beside the tasks, with the queue's live counts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "support/sync.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

class StatsTest : public ApiTest {
 protected:
  HttpResponse Stats(const std::string& query = "") {
    HttpResponse r = api->get("/v1/stats" + query, kApi);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return r;
  }
  // One SQL value computed over the reply's buckets, as JSON elements `b`
  // numbered `n` from 1, oldest first.
  std::string OverBuckets(const HttpResponse& r, const std::string& select) {
    return db
        .scalar("SELECT " + select +
                    " FROM json_array_elements($1::json->'buckets') WITH ORDINALITY AS x(b, n)",
                {r.body})
        .value_or("?");
  }
};

TEST_F(StatsTest, OneBucketPerMinuteEndingNowWithZerosWhereNothingHappened) {
  struct Case {
    std::string query;
    int buckets;
  };
  for (const Case& c : std::vector<Case>{{"", 60},
                                         {"?minutes=1", 1},
                                         {"?minutes=5", 5},
                                         {"?minutes=1440", 1440},
                                         {"?minutes=0060", 60}}) {
    HttpResponse r = Stats(c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(JsonMember(r.body, "queued"), "0");
    EXPECT_EQ(JsonMember(r.body, "running"), "0");
    EXPECT_EQ(OverBuckets(r, "count(*)"), std::to_string(c.buckets)) << c.query;
    // Whole minutes one apart, the last one the database's current minute
    // (or the one before, when a minute turned since the reply).
    EXPECT_EQ(OverBuckets(r,
                          "bool_and((b->>'minute')::timestamptz = date_trunc('minute', "
                          "(b->>'minute')::timestamptz)) AND "
                          "max((b->>'minute')::timestamptz) - min((b->>'minute')::timestamptz) = "
                          "(count(*) - 1) * INTERVAL '1 minute' AND "
                          "max((b->>'minute')::timestamptz) >= date_trunc('minute', NOW()) - "
                          "INTERVAL '1 minute' AND "
                          "bool_and(b::text ~ '^\\{\"minute\":\"[^\"]+\",\"created\":0,"
                          "\"succeeded\":0,\"failed\":0,\"queue_depth\":(0|null)\\}$')"),
              "t")
        << c.query;
  }
}

TEST_F(StatsTest, CountsTasksAsTheyAreCreatedAndFinished) {
  EnrolledWorker w = Enroll();
  for (int i = 0; i < 4; ++i) NewShaTask("t" + std::to_string(i), 1, R"(,"max_attempts":1)");
  // "vorn-self-test" hashed once: the accepted digest.
  const std::string good = R"("61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52")";
  const std::string wrong = R"("0000000000000000000000000000000000000000000000000000000000000000")";
  NewShaTask("vorn-self-test", 1);
  // Tasks are claimed oldest first: t0..t3, then the one above.
  for (int i = 0; i < 2; ++i) {
    auto [task, lease] = ClaimOne(w);
    EXPECT_EQ(Submit(w, task, lease, wrong).status, 422);  // one attempt: failed
  }
  auto [t2, l2] = ClaimOne(w);  // stays running
  ASSERT_EQ(api->post("/v1/tasks/" +
                          db.scalar("SELECT id::text FROM tasks WHERE status = "
                                    "'queued' ORDER BY created_at LIMIT 1")
                              .value_or("") +
                          "/cancel",
                      "", kApi)
                .status,
            200);  // cancelled: not counted
  auto [t4, l4] = ClaimOne(w);
  ASSERT_EQ(Submit(w, t4, l4, good).status, 200) << "the last task";

  HttpResponse r = Stats("?minutes=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(OverBuckets(r,
                        "concat_ws('|', sum((b->>'created')::int), "
                        "sum((b->>'succeeded')::int), sum((b->>'failed')::int))"),
            "5|1|2");
  EXPECT_EQ(JsonMember(r.body, "queued"), "0");
  EXPECT_EQ(JsonMember(r.body, "running"), "1");

  // Minutes land in their own bucket, from every connection's row; what lies
  // before the window is left out.
  db.exec(
      "INSERT INTO task_minutes VALUES "
      "(date_trunc('minute', NOW()) - INTERVAL '4 minutes', 1, 7, 2, 1), "
      "(date_trunc('minute', NOW()) - INTERVAL '4 minutes', 2, 3, 0, 0), "
      "(date_trunc('minute', NOW()) - INTERVAL '10 minutes', 1, 100, 0, 0)");
  HttpResponse five = Stats("?minutes=10");
  EXPECT_EQ(OverBuckets(five,
                        "string_agg(b->>'created', ',' ORDER BY n) FILTER "
                        "(WHERE (b->>'minute')::timestamptz = date_trunc('minute', NOW()) - "
                        "INTERVAL '4 minutes')"),
            "10");
  EXPECT_EQ(OverBuckets(five, "sum((b->>'created')::int)"), "15");
}

TEST_F(StatsTest, ReaperDropsMinutesOlderThanADayAndFoldsFinishedOnes) {
  db.exec(
      "INSERT INTO task_minutes VALUES "
      "(date_trunc('minute', NOW()) - INTERVAL '1441 minutes', 1, 1, 0, 0), "
      "(date_trunc('minute', NOW()) - INTERVAL '1438 minutes', 1, 2, 0, 0), "
      "(date_trunc('minute', NOW()) - INTERVAL '1438 minutes', 2, 3, 1, 0), "
      "(date_trunc('minute', NOW()) - INTERVAL '5 minutes', 0, 10, 1, 1), "
      "(date_trunc('minute', NOW()) - INTERVAL '5 minutes', 7, 5, 2, 3)");
  HttpResponse before = Stats("?minutes=1440");
  EXPECT_TRUE(PollUntil(
      [&] {
        return db.scalar(
                   "SELECT string_agg(concat_ws('/', slot, created, succeeded, failed), ' ' "
                   "ORDER BY minute) FROM task_minutes") == "0/5/1/0 0/15/3/4";
      },
      20s, 100ms))
      << db.scalar(
               "SELECT string_agg(concat_ws('/', minute, slot, created), ' ') FROM task_minutes")
             .value_or("");
  // Folding changes no bucket (unless a minute turned meanwhile).
  HttpResponse after = Stats("?minutes=1440");
  EXPECT_EQ(OverBuckets(after, "sum((b->>'created')::int)"), "20");
  EXPECT_TRUE(after.body == before.body || OverBuckets(before, "count(*)") == "1440");
}

TEST_F(StatsTest, QueueDepthPerMinuteFromTheReapersSamplesAndTheCancelledCount) {
  db.exec(
      "INSERT INTO task_queue_minutes VALUES "
      "(date_trunc('minute', NOW()) - INTERVAL '1441 minutes', 9), "
      "(date_trunc('minute', NOW()) - INTERVAL '3 minutes', 7)");
  for (int i = 0; i < 3; ++i) NewShaTask("q" + std::to_string(i));
  const std::string cancelled = NewShaTask("c");
  ASSERT_EQ(api->post("/v1/tasks/" + cancelled + "/cancel", "", kApi).status, 200);

  // The reaper samples the queue each sweep and drops what is older than a day.
  EXPECT_TRUE(PollUntil(
      [&] {
        return db.scalar(
                   "SELECT queued FROM task_queue_minutes "
                   "WHERE minute = date_trunc('minute', NOW())") == "3" &&
               db.scalar(
                   "SELECT count(*) FROM task_queue_minutes "
                   "WHERE minute < NOW() - INTERVAL '1 day'") == "0";
      },
      20s, 100ms));

  HttpResponse r = Stats("?minutes=5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonMember(r.body, "queued"), "3");
  EXPECT_EQ(JsonMember(r.body, "cancelled"), "1");
  // Oldest first: a minute without a sample is null, the current one the count now.
  const std::string depths = OverBuckets(
      r,
      "string_agg(COALESCE(b->>'queue_depth', 'null'), ',' ORDER BY n) FILTER "
      "(WHERE (b->>'minute')::timestamptz <= date_trunc('minute', NOW()) - INTERVAL '2 minutes')");
  EXPECT_TRUE(depths == "null,7,null" || depths == "7,null,null") << depths;  // a minute may turn
  EXPECT_EQ(OverBuckets(r, "(array_agg(b->>'queue_depth' ORDER BY n DESC))[1]"), "3");
}

TEST_F(StatsTest, RefusesMinutesOutsideADayAndOtherTokens) {
  const std::string message = ErrorBody("minutes must be a whole number from 1 to 1440");
  for (const char* query : {"?minutes=0", "?minutes=1441", "?minutes=-5", "?minutes=1.5",
                            "?minutes=", "?minutes", "?minutes=abc", "?minutes=%2B5"}) {
    HttpResponse r = Stats(query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, message) << query;
  }
  HttpResponse r = api->get("/v1/stats", "wrong");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, ErrorBody("unauthorized"));
}

}  // namespace
}  // namespace vorn::test
