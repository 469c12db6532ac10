// "POST /v1/tasks/batch": many tasks per request, each checked and answered
// as "POST /v1/tasks" would answer it alone, the valid ones stored together.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "support/http_client.h"
#include "vorn/json.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// One entry of "results", as the reply wrote it.
struct Result {
  // The defaults -1 and 0 equal no index or HTTP status that the tests expect, so a member absent
  // from an entry shows up as a mismatch.
  int index = -1;
  int status = 0;
  // These stay empty when the entry lacks the member, so an expected "" accepts an absent member
  // as well as an empty one.
  std::string taskID, error, detail;
};

// Reads a batch reply into plain structs, in the order the reply lists them. A body that is not
// JSON or has no "results" array yields an empty vector, so a caller has to check the size, or use
// at(), before it reads an entry.
std::vector<Result> Results(const std::string& body) {
  std::vector<Result> out;
  json::Document doc;
  if (!doc.Parse(body).ok()) {
    // ADD_FAILURE marks the test failed without leaving it. The fatal ASSERT macros cannot be used
    // here because they return void.
    ADD_FAILURE() << "not JSON: " << body.substr(0, 200);
    return out;
  }
  std::optional<json::Value> results = doc.root().find("results");
  if (!results || !results->is_array()) {
    ADD_FAILURE() << "no results: " << body.substr(0, 200);
    return out;
  }
  for (const json::Value& e : results->elements()) {
    Result r;
    // Members are matched by key, so their order in the entry does not matter and a key not listed
    // here is passed over.
    for (const json::Member& m : e.members()) {
      if (m.key == "index") r.index = std::stoi(std::string(m.value.number_text()));
      if (m.key == "status") r.status = std::stoi(std::string(m.value.number_text()));
      if (m.key == "task_id") r.taskID = m.value.string_value();
      if (m.key == "error") r.error = m.value.string_value();
      if (m.key == "detail") r.detail = m.value.string_value();
    }
    out.push_back(r);
  }
  return out;
}

// Joins ready-made JSON texts as they are, without checking them, so a test can put in an item
// such as "1" or "null". An empty vector gives {"tasks":[]}.
std::string Batch(const std::vector<std::string>& items) {
  std::string body = "{\"tasks\":[";
  // The comma goes in front of each item but the first: items x and y give "x,y", with nothing
  // trailing.
  for (size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return body + "]}";
}

std::string Sha(const std::string& input, int iterations, const std::string& extra = {}) {
  return R"({"kind":"sha256_batch","payload":{"input":")" + input + R"(","iterations":)" +
         std::to_string(iterations) + "}" + extra + "}";
}

class BatchTest : public ApiTest {
 protected:
  // Takes the raw body rather than a list of items, so that tests can also send text that is cut
  // off, padded or not a batch.
  HttpResponse PostBatch(const std::string& body) {
    return api->post("/v1/tasks/batch", body, kApi);
  }
  // For requests that are accepted as a whole: the reply is 200 even when items in it are refused,
  // and each item's own status stands in its result. The checks here do not stop the test, so the
  // vector may still be shorter than `items`.
  std::vector<Result> SubmitBatch(const std::vector<std::string>& items) {
    HttpResponse r = PostBatch(Batch(items));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    std::vector<Result> results = Results(r.body);
    EXPECT_EQ(results.size(), items.size()) << r.body;
    return results;
  }
};

// Every rule a single creation checks, a replay, a conflict and a repeated
// key, in one batch: each item answered in input order with the status and
// error the single route gives and a detail naming the rule; only the valid
// ones stored, each with its "created" event, and the kept counts right.
TEST_F(BatchTest, EachItemIsAnsweredAsTheSingleRouteAnswersIt) {
  EnrolledWorker w = Enroll();
  // One valid case names this worker in upper case. A UUID means the same in either case, and the
  // count by target_worker_id further down looks the task up under the id as enrolled.
  std::string upperTarget = w.id;
  std::transform(upperTarget.begin(), upperTarget.end(), upperTarget.begin(), ::toupper);
  // Created before the batch, so the "k-stored" items meet a key that is already in the database.
  // It names no max_attempts, yet the replay case writes 3 and expects 200: a default left out has
  // to compare equal to the same value written out.
  const std::string stored = NewShaTask("s", 1, R"(,"idempotency_key":"k-stored")");

  const std::string spec = "invalid task specification";
  const std::string targetOrKey = "invalid target worker or idempotency key";
  const std::string conflict = "idempotency key already used for a different task";
  // `error` is the text both routes share. `detail` is checked in the batch reply alone, since the
  // single route's body is compared with ErrorBody(error) and nothing more.
  struct Case {
    std::string item;
    int status;
    std::string error, detail;
  };
  // The order of the "k-new" items matters: the first creates the task and the later two are
  // judged against it. Numeric cases sit just outside their limits, such as 0 and 1000001
  // iterations or 4097 bytes. The two 3e38 values each fit a float, but their sum, 6e38, exceeds
  // its maximum of about 3.4e38, while 1e39 does not fit by itself.
  const std::vector<Case> cases = {
      {Sha("a", 1), 201, "", ""},
      {R"({"kind":"vector_add_f32","payload":{"a":[1],"b":[2]}})", 201, "", ""},
      {Sha("a", 0), 400, spec, "iterations must be between 1 and 1000000"},
      {Sha("a", 1000001), 400, spec, "iterations must be between 1 and 1000000"},
      {R"({"kind":"sha256_batch","payload":{"input":"a","iterations":"5"}})", 400, spec,
       "iterations must be an integer"},
      {R"({"kind":"sha256_batch","payload":{"input":"a","iterations":5.0}})", 400, spec,
       "iterations must be an integer without fraction or exponent"},
      {R"({"kind":"sha256_batch","payload":{"iterations":1}})", 400, spec, "input is required"},
      {Sha(std::string(4097, 'x'), 1), 400, spec, "input must be at most 4096 bytes"},
      {Sha("a\\u0000", 1), 400, spec, "input must not contain U+0000"},
      {R"({"kind":"sha256_batch","payload":[1]})", 400, spec, "payload must be an object"},
      {R"({"kind":"sha256_batch"})", 400, spec, "payload is required"},
      {R"({"kind":"SHA256_batch","payload":{"input":"a","iterations":1}})", 400, spec,
       "kind must be sha256_batch or vector_add_f32"},
      {Sha("a", 1, R"(,"required_device":"gpu")"), 400, spec,
       "required_device must be cpu or either for sha256_batch"},
      {Sha("a", 1, R"(,"priority":101)"), 400, spec, "priority must be between -100 and 100"},
      {Sha("a", 1, R"(,"max_attempts":11)"), 400, spec, "max_attempts must be between 1 and 10"},
      {R"({"kind":"vector_add_f32","payload":{"a":[],"b":[]}})", 400, spec, "a must not be empty"},
      {R"({"kind":"vector_add_f32","payload":{"a":[1,2],"b":[1]}})", 400, spec,
       "a and b must have the same length"},
      {R"({"kind":"vector_add_f32","payload":{"a":[1,2],"b":[1,null]}})", 400, spec,
       "b[1] must be a number, not null"},
      {R"({"kind":"vector_add_f32","payload":{"a":[3e38],"b":[3e38]}})", 400, spec,
       "a[0] + b[0] must be finite in single precision"},
      {R"({"kind":"vector_add_f32","payload":{"a":[1e39],"b":[1]}})", 400, spec,
       "a must be an array of numbers within single precision"},
      {Sha("a", 1, R"(,"colour":"red")"), 400, "invalid request", "unknown member colour"},
      {Sha("a", 1, R"(,"priority":"high")"), 400, "invalid request", "priority must be an integer"},
      {Sha("a", 1, R"(,"target_worker_id":"not-a-uuid")"), 400, targetOrKey,
       "target_worker_id must be a UUID"},
      {Sha("a", 1, R"(,"idempotency_key":"")"), 400, targetOrKey,
       "idempotency_key must be 1 to 200 bytes without U+0000"},
      {Sha("a", 1, R"(,"note":"\u0000")"), 400, "invalid payload",
       "payload must hold no U+0000 and no number beyond the database's range"},
      {Sha("a", 1, R"(,"target_worker_id":"00000000-0000-4000-8000-000000000000")"), 400,
       "target worker is not registered", "target_worker_id names no enrolled worker"},
      {Sha("t", 1, R"(,"target_worker_id":")" + upperTarget + "\""), 201, "", ""},
      // A key stored before: the same task replays, another one conflicts.
      {Sha("s", 1, R"(,"idempotency_key":"k-stored","max_attempts":3)"), 200, "", ""},
      {Sha("s", 1, R"(,"idempotency_key":"k-stored","priority":1)"), 409, conflict,
       "idempotency_key names a task that differs in kind, required_device, payload, "
       "target_worker_id, priority or max_attempts"},
      // A key new in this batch, three times: created once, then a replay
      // (same task written differently) and a conflict.
      {Sha("n", 1, R"(,"idempotency_key":"k-new")"), 201, "", ""},
      {R"({"payload":{"iterations":1,"input":"n"},"kind":"sha256_batch","idempotency_key":"k-new"})",
       200, "", ""},
      {Sha("other", 1, R"(,"idempotency_key":"k-new")"), 409, conflict,
       "idempotency_key names a task that differs in kind, required_device, payload, "
       "target_worker_id, priority or max_attempts"},
  };
  std::vector<std::string> items;
  for (const Case& c : cases) items.push_back(c.item);
  const std::vector<Result> results = SubmitBatch(items);
  // Fatal on purpose, since the loop below reads both vectors with the same index.
  ASSERT_EQ(results.size(), cases.size());

  std::string created;  // the task that "k-new" made
  // Counted from the table, so a new 201 case needs no change to the totals checked below.
  int newTasks = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    // Cut to 120 characters because one item carries an input of 4097 bytes.
    SCOPED_TRACE(c.item.substr(0, 120));
    EXPECT_EQ(r.index, static_cast<int>(i));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.detail, c.detail);
    if (c.status == 201) {
      ++newTasks;
      EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events WHERE event_type = 'created' AND "
                          "task_id = '" +
                          r.taskID + "'"),
                "1");
    }
    // A refused item names no task. That includes the 409s, where a task with that key does exist.
    if (c.status >= 400) EXPECT_EQ(r.taskID, "");
    // One pass is enough because the creating item stands before its replay in the table, so
    // `created` is filled by the time the replay is compared with it.
    if (c.item.find("k-new") != std::string::npos && c.status == 201) created = r.taskID;
    if (c.item.find("k-new") != std::string::npos && c.status == 200) EXPECT_EQ(r.taskID, created);
    if (c.item.find("k-stored") != std::string::npos && c.status == 200) {
      EXPECT_EQ(r.taskID, stored);
    }
  }
  // The extra one is the "k-stored" task made before the batch. The table has four 201 cases, so
  // five tasks are expected; replays and conflicts add none.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), std::to_string(newTasks + 1));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks WHERE idempotency_key = 'k-new'"), "1");
  // The one vector task stored did not name a device, so "gpu" is what the server filled in for
  // that kind.
  EXPECT_EQ(db.scalar("SELECT required_device FROM tasks WHERE task_type = 'vector_add_f32'"),
            "gpu");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks WHERE target_worker_id = '" + w.id + "'"), "1");
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));

  // A refused item gets from the single route the status and error it got
  // here.
  for (size_t i = 0; i < cases.size(); ++i) {
    // Accepted items are skipped, as posting them again could create tasks. The two conflicts can
    // be repeated alone because both keys are stored by now; without the batch before it, the
    // "k-new" one would simply create a task.
    if (cases[i].status < 400) continue;
    HttpResponse alone = PostTask(cases[i].item);
    EXPECT_EQ(alone.status, cases[i].status) << cases[i].item.substr(0, 120);
    EXPECT_EQ(alone.body, ErrorBody(cases[i].error)) << cases[i].item.substr(0, 120);
  }
}

// Separates errors of the request from errors of an item. An element that is not an object refuses
// the whole request, even behind a valid task as in the tasks[1] cases, whereas an object with bad
// members is refused alone and its neighbours are stored.
TEST_F(BatchTest, WholeBodyErrorsRefuseTheRequestAndStoreNothing) {
  // Each item is valid by itself, so only their number, one above the limit, can cause the
  // refusal.
  std::vector<std::string> tooMany(1001, Sha("a", 1));
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid request: the body is not one JSON value"},
      {"{\"tasks\":[", "invalid request: the body is not one JSON value"},
      {Batch({Sha("a", 1)}) + "{}", "invalid request: the body is not one JSON value"},
      {"[]", "invalid request: the body must be an object with a tasks array"},
      {"{}", "invalid request: tasks must be an array"},
      {R"({"tasks":{}})", "invalid request: tasks must be an array"},
      {R"({"tasks":[]})", "invalid request: tasks must hold 1 to 1000 tasks, not 0"},
      {Batch(tooMany), "invalid request: tasks must hold 1 to 1000 tasks, not 1001"},
      {Batch({Sha("a", 1), "1"}), "invalid request: tasks[1] must be an object"},
      {Batch({Sha("a", 1), "null"}), "invalid request: tasks[1] must be an object"},
      {R"({"tasks":[)" + Sha("a", 1) + R"(],"dry_run":true})",
       "invalid request: unknown member dry_run"},
  };
  for (const Case& c : cases) {
    HttpResponse r = PostBatch(c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body.substr(0, 80);
  }
  // The body is a valid batch, so the refusal can only come from the token. The count of zero
  // below covers this request too.
  EXPECT_EQ(api->post("/v1/tasks/batch", Batch({Sha("a", 1)}), "wrong").body,
            ErrorBody("unauthorized"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "0");

  // 1000 is the most a batch may hold.
  std::vector<Result> results = SubmitBatch(std::vector<std::string>(1000, Sha("a", 1)));
  // The items are identical but carry no idempotency key, so each makes a task of its own instead
  // of replaying the first.
  EXPECT_EQ(std::count_if(results.begin(), results.end(),
                          [](const Result& r) { return r.status == 201; }),
            1000);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "1000");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "1000");
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));
}

// The batch route reads up to 16 MiB; a longer body is refused whole, unread.
// Every other route keeps its 1 MiB.
TEST_F(BatchTest, BodyLimitIsSixteenMebibytesForThisRouteOnly) {
  // Fills up with spaces, which JSON allows after a value, so the body stays a valid batch and its
  // length is the only thing under test. `size` has to be at least the body's length, or resize
  // would cut the JSON off.
  auto padded = [](std::string body, size_t size) {
    body.resize(size, ' ');
    return body;
  };
  // 16 << 20 is 16777216 bytes; one byte more is the smallest body the route refuses.
  const size_t limit = 16u << 20;
  HttpResponse atLimit = PostBatch(padded(Batch({Sha("a", 1)}), limit));
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
  EXPECT_EQ(Results(atLimit.body).at(0).status, 201);

  // Each request in this test has its own input, from "a" to "e", so the query at the end can tell
  // which of them were stored.
  HttpResponse over = PostBatch(padded(Batch({Sha("b", 1)}), limit + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, ErrorBody("request body larger than 16 MiB"));
  // With part of the body left unread, the connection cannot carry another request: the remaining
  // bytes would be taken for its start.
  EXPECT_EQ(over.header("connection"), "close");

  // Chunked: the length is only known while reading.
  {
    HttpConnection c(coordinator.port());
    std::string body = padded(Batch({Sha("c", 1)}), limit + 1);
    char sizeLine[32];
    // A chunk's size is written in hexadecimal: 16777217 bytes gives "1000001" and a line break.
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", body.size());
    // Written by hand to send the body without a Content-Length, as one chunk and the closing
    // empty one. The server cannot refuse it from the headers and has to notice the excess as it
    // reads.
    c.send(std::string("POST /v1/tasks/batch HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer ") +
           kApi + "\r\nTransfer-Encoding: chunked\r\n\r\n" + sizeLine + body + "\r\n0\r\n\r\n");
    std::optional<HttpResponse> r = c.read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }

  // The single route: 1 MiB and one byte more is still its "invalid request".
  HttpResponse single = PostTask(padded(Sha("d", 1), (1u << 20) + 1));
  EXPECT_EQ(single.status, 400);
  EXPECT_EQ(single.body, ErrorBody("invalid request"));
  EXPECT_EQ(PostTask(padded(Sha("e", 1), 1u << 20)).status, 201);

  // Only the two bodies exactly at their limits got through, "a" by the batch route and "e" by the
  // single one. The ORDER BY keeps the joined text the same from run to run.
  EXPECT_EQ(db.scalar("SELECT string_agg(payload->>'input', ',' ORDER BY payload->>'input') "
                      "FROM tasks"),
            "a,e");
}

// A batch announces every new task on Redis and wakes as many waiting claims
// as it has tasks for them, here and on another coordinator.
TEST_F(BatchTest, NewTasksAreAnnouncedAndWakeWaitingClaims) {
  // SetUp has already started the coordinator without this setting; this restarts it on the same
  // database and replaces `api`.
  Start({{"REDIS_ADDR", Harness().redis_addr}});
  CoordinatorProcess second;
  ASSERT_TRUE(second.start_for(db)) << second.stderr_text();
  // Redis hands a published message only to those subscribed at that moment, so the subscription
  // has to stand before the batch is posted.
  RedisSubscriber sub(Harness().redis_addr);
  ASSERT_TRUE(sub.ok());

  // Sends a claim that may wait 20 s and returns while it is still open. The 300 ms of silence
  // show that the server is holding it; a claim arriving after the batch would find a task at once
  // and prove nothing about waking. The caller has to keep the returned connection alive until it
  // reads the answer.
  auto held = [](const EnrolledWorker& w, int port) {
    auto c = std::make_unique<HttpConnection>(port);
    c->send("GET /v1/worker/tasks/claim?wait=20 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
            w.token + "\r\n\r\n");
    EXPECT_TRUE(c->quiet(300ms)) << "the claim was answered at once";
    return c;
  };
  EnrolledWorker a = Enroll(), b = Enroll(), c = Enroll();
  std::unique_ptr<HttpConnection> ca = held(a, coordinator.port());
  std::unique_ptr<HttpConnection> cb = held(b, coordinator.port());
  std::unique_ptr<HttpConnection> cc = held(c, second.port());

  std::vector<std::string> items;
  for (int i = 0; i < 5; ++i) items.push_back(Sha("w" + std::to_string(i), 1));
  // Refused for its zero iterations, so six items yield five ids.
  items.push_back(Sha("bad", 0));
  std::vector<Result> results = SubmitBatch(items);
  std::vector<std::string> ids;
  for (const Result& r : results) {
    if (r.status == 201) ids.push_back(r.taskID);
  }
  ASSERT_EQ(ids.size(), 5u);

  for (HttpConnection* conn : {ca.get(), cb.get(), cc.get()}) {
    std::optional<HttpResponse> r = conn->read(false, 10s);  // well inside the 20 s wait
    ASSERT_TRUE(r) << coordinator.stderr_text();
    EXPECT_EQ(r->status, 200) << r->body;
    // Which claim gets which task is left open; it only has to be one from this batch.
    EXPECT_NE(std::find(ids.begin(), ids.end(), JsonMember(r->body, "task_id").value_or("")),
              ids.end());
  }

  std::vector<std::string> heard;
  for (const std::string& m : sub.drain(1s)) {
    // Messages other than the new ids are ignored, but repeats are kept, so a task announced twice
    // makes `heard` longer than `ids` and fails the comparison.
    if (std::find(ids.begin(), ids.end(), m) != ids.end()) heard.push_back(m);
  }
  std::sort(heard.begin(), heard.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(heard, ids);
}

// Batches racing with the same keys, in opposite orders, still make one task
// per key, and none waits for another's keys in a cycle.
TEST_F(BatchTest, ConcurrentBatchesWithTheSameKeysMakeOneTaskPerKey) {
  constexpr int kKeys = 50;
  // The same i gives the same text in each thread, so a key that is already taken leads to a
  // replay (200) and not to a conflict (409).
  auto item = [](int i) {
    return Sha("r" + std::to_string(i), 1,
               R"(,"idempotency_key":"race-)" + std::to_string(i) + "\"");
  };
  std::vector<std::string> forward, backward;
  for (int i = 0; i < kKeys; ++i) {
    forward.push_back(item(i));
    backward.push_back(item(kKeys - 1 - i));
  }
  // Per thread, the results in key order.
  std::vector<std::vector<Result>> byKey(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < byKey.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread has
    // its own client and writes only its own element of `byKey`, which is sized beforehand, so no
    // lock is needed.
    threads.emplace_back([&, t] {
      const bool reversed = t % 2 == 1;
      HttpResponse r = HttpClient(coordinator.port())
                           .post("/v1/tasks/batch", Batch(reversed ? backward : forward), kApi);
      std::vector<Result> results = Results(r.body);
      // Results follow the request's order, so the first one of a backward batch belongs to key
      // 49. Reversing puts key i at index i for all threads.
      if (reversed) std::reverse(results.begin(), results.end());
      byKey[t] = results;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kKeys; ++i) {
    int creators = 0;
    for (const auto& results : byKey) {
      // A failed request leaves an empty vector, so the size is checked before indexing. Thread 0
      // comes first in the loop, which makes byKey[0][i] valid for the comparisons that follow.
      ASSERT_EQ(results.size(), static_cast<size_t>(kKeys));
      EXPECT_TRUE(results[i].status == 201 || results[i].status == 200) << results[i].status;
      creators += results[i].status == 201;
      EXPECT_EQ(results[i].taskID, byKey[0][i].taskID);
    }
    // Of the four answers for a key, one is 201 and three are 200 with the same id.
    EXPECT_EQ(creators, 1) << i;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), std::to_string(kKeys));
  EXPECT_EQ(KeptCounts(db), StoredCounts(db));
}

}  // namespace
}  // namespace vorn::test
