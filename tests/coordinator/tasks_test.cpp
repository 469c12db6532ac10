// Task submission: checks, storage, idempotency and the Redis announcement.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "api_fixture.h"
#include "vorn/canonical_json.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

// Posts task bodies to a running coordinator and checks each answer twice, first its status and
// exact text, then the rows it left in tasks and task_events. The fixture adds nothing to ApiTest,
// so the cases share that class's helpers for posting, enrolling and querying. Tables of refused
// bodies end in a row count, which shows that a refusal stored nothing. The Redis cases start the
// coordinator with REDIS_ADDR and subscribe before the post whose message they expect, because a
// subscriber sees nothing published earlier.
class TasksTest : public ApiTest {};

// The outer braces are left off so that a test can append members before Obj closes the object:
// kSha plus ,"priority":101 becomes one flat body with three members.
constexpr const char* kSha = R"("kind":"sha256_batch","payload":{"input":"x","iterations":2})";

// Adds the braces and nothing else, so an appended member has to bring its own leading comma and
// closing quote.
std::string Obj(const std::string& members) {
  return "{" + members + "}";
}

// The message tells which stage refused. Broken JSON, an unknown member, a wrong type or trailing
// text give "invalid request"; readable values outside the rules give "invalid task
// specification"; the target and the key have a message of their own. A body of null reads as an
// object with nothing set, so it gets past the first stage and fails at the second.
TEST_F(TasksTest, RefusalsStoreNothing) {
  EnrolledWorker w = Enroll();
  const std::string sha = kSha;
  // The longest key accepted. The table appends one more k to make 201 characters, which is
  // refused, while the bare 200 pass further down.
  const std::string key200(200, 'k');
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each row breaks one rule on an otherwise valid body, so the message can be traced to that
  // rule. The target built from w.id plus a space shows that a registered id is not trimmed into a
  // match, and the last row is a well-formed UUID that no worker holds, which has its own message.
  const Case cases[] = {
      {"{", 400, "invalid request"},
      {"", 400, "invalid request"},
      {"null", 400, "invalid task specification"},
      {Obj(R"("kind":"sha256_batch","payload":null)"), 400, "invalid task specification"},
      {Obj(sha + R"(,"extra":1)"), 400, "invalid request"},
      {Obj(sha) + " {}", 400, "invalid request"},
      {Obj(sha + R"(,"priority":1.5)"), 400, "invalid request"},
      {Obj(sha + R"(,"priority":"1")"), 400, "invalid request"},
      {Obj(sha + R"(,"target_worker_id":5)"), 400, "invalid request"},
      {Obj(R"("kind":"sha256_batch")"), 400, "invalid task specification"},
      {Obj(sha + R"(,"priority":101)"), 400, "invalid task specification"},
      {Obj(sha + R"(,"priority":-101)"), 400, "invalid task specification"},
      {Obj(sha + R"(,"max_attempts":11)"), 400, "invalid task specification"},
      {Obj(sha + R"(,"max_attempts":-1)"), 400, "invalid task specification"},
      {Obj(sha + R"(,"required_device":"gpu")"), 400, "invalid task specification"},
      {Obj(R"("kind":"SHA256_BATCH","payload":{"input":"x","iterations":2})"), 400,
       "invalid task specification"},
      {Obj(sha + R"(,"target_worker_id":"not-a-uuid")"), 400,
       "invalid target worker or idempotency key"},
      {Obj(sha + R"(,"target_worker_id":"")"), 400, "invalid target worker or idempotency key"},
      {Obj(sha + R"(,"target_worker_id":")" + w.id + " \""), 400,
       "invalid target worker or idempotency key"},
      {Obj(sha + R"(,"idempotency_key":"")"), 400, "invalid target worker or idempotency key"},
      {Obj(sha + R"(,"idempotency_key":")" + key200 + "k\""), 400,
       "invalid target worker or idempotency key"},
      {Obj(sha + R"(,"idempotency_key":"a\u0000b")"), 400,
       "invalid target worker or idempotency key"},
      {Obj(sha + R"(,"target_worker_id":"00000000-0000-4000-8000-000000000000")"), 400,
       "target worker is not registered"},
  };
  for (const Case& c : cases) {
    HttpResponse r = PostTask(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body;
  }
  // Has to come before the boundary posts below, which do store tasks; one count here covers all
  // the refusals above.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "0");

  // Boundaries that pass.
  EXPECT_EQ(PostTask(Obj(sha + R"(,"idempotency_key":")" + key200 + "\"")).status, 201);
  // The limits are inclusive: 100 and 10 pass where 101 and 11 were refused.
  EXPECT_EQ(PostTask(Obj(sha + R"(,"priority":100,"max_attempts":10)")).status, 201);
  // A null target counts as no target, unlike the empty string, which the table above expects to
  // be refused.
  EXPECT_EQ(PostTask(Obj(sha + R"(,"priority":-100,"target_worker_id":null)")).status, 201);
}

// Values the reader accepts but the database cannot hold are refused before
// the database, as bad input.
TEST_F(TasksTest, PayloadTheDatabaseCannotHoldIsRefused) {
  // Puts the extra member inside the payload, beside an input and iterations that satisfy the
  // kind, so a refusal can come from the extra member alone.
  auto sha = [](const std::string& extra) {
    return Obj(R"("kind":"sha256_batch","payload":{"input":"x","iterations":1,)" + extra + "}");
  };
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {sha(R"("note":"a\u0000b")"), 400, "invalid payload"},
      {sha(R"("a\u0000":1)"), 400, "invalid payload"},
      {sha(R"("note":[{"deep":"\u0000"}])"), 400, "invalid payload"},
      {sha(R"("note":1e1000000)"), 400, "invalid payload"},
      {sha(R"("note":1e-1000000)"), 400, "invalid payload"},
      {sha(R"("note":0e1073741823)"), 400, "invalid payload"},
      {sha(R"("note":1.0)" + std::string(16383, '0')), 400, "invalid payload"},
      // Reads as 0 for the sum, so the kind's rules pass it.
      {Obj(R"("kind":"vector_add_f32","payload":{"a":[0e-16384],"b":[1]})"), 400,
       "invalid payload"},
      // The kind's own rule comes first.
      {Obj(R"("kind":"sha256_batch","payload":{"input":"a\u0000","iterations":1})"), 400,
       "invalid task specification"},
      // The edges of what it holds.
      {sha(R"("note":[1e131071,1e-16383,0e1073741822,"\u0001"])"), 201, ""},
      {Obj(R"("kind":"vector_add_f32","payload":{"a":[1e-16383],"b":[1]})"), 201, ""},
  };
  // Counted from the table so that the totals at the end stay right when rows are added; the
  // present rows give 2 tasks and 2 events.
  int accepted = 0;
  for (const Case& c : cases) {
    HttpResponse r = PostTask(c.body);
    // The output is cut to 120 characters because one body carries more than 16,000 zeros.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 120);
    if (c.error.empty()) {
      ++accepted;
    } else {
      EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body.substr(0, 120);
    }
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), std::to_string(accepted));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), std::to_string(accepted));
}

// A key the bounds are checked on must be the key the worker reads.
TEST_F(TasksTest, PayloadKeysCollidingUnderCaseFoldingAreRefused) {
  const std::string big(600000, 'x');
  struct Case {
    std::string payload;
    int status;
  };
  // A reader that ignores case could check iterations as 1 while another reader takes 20000000.
  // The vector row hides a sum the same way: 3e38 + 3e38 is beyond the float32 maximum of about
  // 3.4e38, but 1 + 3e38 is not. The bytes C4 B1 are U+0131, whose upper case is a plain I, so
  // that key also folds onto iterations. The long input appears once under each spelling, so
  // neither can hide behind the other.
  const Case cases[] = {
      {R"({"iterations":20000000,"ITERATIONS":1,"input":"x"})", 400},
      {"{\"iterations\":20000000,\"\xC4\xB1terations\":1,\"input\":\"x\"}", 400},  // dotless i
      {R"({"INPUT":")" + big + R"(","input":"x","iterations":1})", 400},
      {R"({"input":")" + big + R"(","Input":"x","iterations":1})", 400},
      {R"({"a":[3e38],"A":[1],"b":[3e38]})", 400},
      // One spelling per key is today's rule (the worker refuses the task).
      {R"({"Input":"x","ITERATIONS":2})", 201},
      // Repeated exactly: the last counts here, in the stored form and for the worker alike.
      {R"({"iterations":20000000,"iterations":7,"input":"x"})", 201},
  };
  for (const Case& c : cases) {
    // The search includes the quotes, so the letter a inside iterations does not match and just
    // the row with an "a" member is sent as a vector task.
    const std::string kind =
        c.payload.find("\"a\"") == std::string::npos ? "sha256_batch" : "vector_add_f32";
    HttpResponse r = PostTask(R"({"kind":")" + kind + R"(","required_device":"cpu","payload":)" +
                              c.payload + "}");
    EXPECT_EQ(r.status, c.status) << c.payload.substr(0, 80);
    if (c.status == 400) {
      EXPECT_EQ(r.body, ErrorBody("invalid task specification")) << c.payload.substr(0, 80);
    }
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "2");
  // Comparing as jsonb ignores member order and spacing, so this asks for exactly two members with
  // 7 in place of the earlier 20000000.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks WHERE payload->>'iterations' = '7' AND "
                      "payload = '{\"input\":\"x\",\"iterations\":7}'::jsonb"),
            "1");
}

TEST_F(TasksTest, StoresCanonicalPayloadDefaultsAndCreatedEvent) {
  const std::string payload = R"({ "iterations" : 3, "input" : "a<b", "zz" : 1.50, "zz": 2.50 })";
  HttpResponse r = PostTask(R"({"kind":"sha256_batch","payload":)" + payload + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string canonical;
  ASSERT_TRUE(canonicalJSON(payload, &canonical).ok());
  // The expected hash is computed from this text, so the text itself is pinned to a literal;
  // otherwise a change in canonicalJSON would shift the expectation unnoticed.
  EXPECT_EQ(canonical, R"({"input":"a\u003cb","iterations":3,"zz":2.50})");
  std::string hash = sha256_hex(canonical);
  std::string id = JsonMember(r.body, "task_id").value_or("");
  // Compared as a whole, so an added member, another member order or a lost final newline fails
  // too.
  EXPECT_EQ(r.body,
            R"({"payload_hash":")" + hash + R"(","status":"queued","task_id":")" + id + "\"}\n");

  // Columns 8 to 11 are conditions that come back as "t". Column 10 joins six of them, so a new
  // task must have no worker, lease, result, completion time or error at once.
  db::Result row = db.exec(
      "SELECT task_type, required_device, payload::text, payload_hash, priority, max_attempts, "
      "attempts, status::text, target_worker_id IS NULL, idempotency_key IS NULL, "
      "assigned_worker_id IS NULL AND lease_token IS NULL AND lease_expires_at IS NULL "
      "AND result IS NULL AND completed_at IS NULL AND last_error IS NULL, "
      "created_at IS NOT NULL AND updated_at IS NOT NULL "
      "FROM tasks WHERE id = $1::uuid",
      {id});
  ASSERT_EQ(row.rows(), 1);
  EXPECT_EQ(row.get(0, 0), "sha256_batch");
  EXPECT_EQ(row.get(0, 1), "cpu");
  // This is jsonb's own text, with shorter keys first and a plain <. Hashing it would not give
  // payload_hash, which is taken over the canonical text.
  EXPECT_EQ(row.get(0, 2), R"({"zz": 2.50, "input": "a<b", "iterations": 3})");
  EXPECT_EQ(row.get(0, 3), hash);
  EXPECT_EQ(row.get(0, 4), "0");
  EXPECT_EQ(row.get(0, 5), "3");
  EXPECT_EQ(row.get(0, 6), "0");
  EXPECT_EQ(row.get(0, 7), "queued");
  for (int col = 8; col <= 11; ++col) EXPECT_EQ(row.get(0, col), "t") << col;

  db::Result ev = db.exec(
      "SELECT event_type, event_data::text FROM task_events WHERE task_id = "
      "$1::uuid",
      {id});
  ASSERT_EQ(ev.rows(), 1);
  EXPECT_EQ(ev.get(0, 0), "created");
  EXPECT_EQ(ev.get(0, 1), R"({"source": "api"})");

  // A vector task defaults to the GPU.
  HttpResponse v = PostTask(R"({"kind":"vector_add_f32","payload":{"a":[1],"b":[2]}})");
  ASSERT_EQ(v.status, 201);
  // The two columns are joined into one string: gpu followed by the default of 3 attempts.
  EXPECT_EQ(db.scalar("SELECT required_device || max_attempts FROM tasks WHERE id = $1::uuid",
                      {*JsonMember(v.body, "task_id")}),
            "gpu3");
}

TEST_F(TasksTest, IdempotencyKey) {
  EnrolledWorker w = Enroll();
  const std::string base =
      R"("kind":"sha256_batch","payload":{"input":"i","iterations":5},"idempotency_key":"k1")";
  HttpResponse first = PostTask(Obj(base + R"(,"max_attempts":3,"required_device":"cpu")"));
  ASSERT_EQ(first.status, 201) << first.body;
  std::string id = *JsonMember(first.body, "task_id");
  std::string hash = *JsonMember(first.body, "payload_hash");
  // A replay has to return the first reply byte for byte, with 200 in place of 201 as the sole
  // difference.
  const std::string same =
      R"({"payload_hash":")" + hash + R"(","status":"queued","task_id":")" + id + "\"}\n";

  // The same task however it is written.
  const std::string replays[] = {
      Obj(base),  // defaults equal the explicit values
      Obj(R"("idempotency_key":"k1","payload":{ "iterations":5 , "input":"i" },)"
          R"("kind":"sha256_batch","priority":0,"target_worker_id":null)"),
  };
  for (const std::string& body : replays) {
    HttpResponse r = PostTask(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, same) << body;
  }

  // Any difference is a conflict.
  const std::string conflicts[] = {
      Obj(base + R"(,"priority":1)"),
      Obj(base + R"(,"max_attempts":4)"),
      Obj(base + R"(,"required_device":"either")"),
      Obj(base + R"(,"target_worker_id":")" + w.id + "\""),
      Obj(R"("kind":"sha256_batch","payload":{"input":"i","iterations":6},"idempotency_key":"k1")"),
  };
  for (const std::string& body : conflicts) {
    HttpResponse r = PostTask(body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, ErrorBody("idempotency key already used for a different task")) << body;
  }

  // The reply carries the task's status at that moment.
  db.exec("UPDATE tasks SET status = 'succeeded'");
  // The task is no longer queued, yet its key still finds it: a change of status neither frees the
  // key nor makes the same body a conflict.
  HttpResponse later = PostTask(Obj(base));
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(JsonMember(later.body, "status"), "succeeded");

  // Nine requests carried the key k1 (the first, two replays, five conflicts and the late one),
  // and they left one task and one event.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "1");

  // Without a key identical requests make separate tasks.
  const std::string nokey = R"({"kind":"sha256_batch","payload":{"input":"i","iterations":5}})";
  // The payload equals that of the keyed task, so its hash does too; equal hashes alone must not
  // merge tasks. Two more rows bring the count to 3.
  EXPECT_EQ(PostTask(nokey).status, 201);
  EXPECT_EQ(PostTask(nokey).status, 201);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "3");
}

TEST_F(TasksTest, TargetWorkerIdInUpperCaseIsMatched) {
  EnrolledWorker w = Enroll();
  std::string upper = w.id;
  // Changes the hex letters alone; digits and hyphens have no upper case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string body =
      Obj(std::string(kSha) + R"(,"idempotency_key":"t","target_worker_id":")" + upper + "\"");
  HttpResponse r = PostTask(body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db.scalar("SELECT target_worker_id::text FROM tasks"), w.id);
  // The lower-case spelling is the same target.
  std::string lower = body;
  lower.replace(lower.find(upper), upper.size(), w.id);
  // A 200 rather than a 409 shows that the target is compared as an id and not by its spelling.
  EXPECT_EQ(PostTask(lower).status, 200);
}

TEST_F(TasksTest, ConcurrentSubmissionsWithOneKeyMakeOneTask) {
  const std::string body = Obj(std::string(kSha) + R"(,"idempotency_key":"race")");
  constexpr int kThreads = 8;
  std::vector<HttpResponse> replies(kThreads);
  std::vector<std::thread> threads;
  // The vector already has its full size, so each thread writes its own element and no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { replies[i] = PostTask(body); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  int created = 0;
  for (const HttpResponse& r : replies) {
    EXPECT_TRUE(r.status == 201 || r.status == 200) << r.status << r.body;
    created += r.status == 201;
    ids.insert(JsonMember(r.body, "task_id").value_or(""));
  }
  // One request wins with 201 and the other seven must answer 200 with the winner's id. A reply
  // without an id would put an empty string in the set and fail the size check.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "1");
}

TEST_F(TasksTest, AnnouncesExactlyTheNewTasksAfterCommit) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  Start({{"REDIS_ADDR", redis.addr()}});
  // Subscribed before the first post, or the message for that task could be missed.
  RedisSubscriber sub(redis.addr());
  ASSERT_TRUE(sub.ok());

  const std::string keyed = Obj(std::string(kSha) + R"(,"idempotency_key":"once")");
  HttpResponse a = PostTask(keyed);
  ASSERT_EQ(a.status, 201);
  std::string id = *JsonMember(a.body, "task_id");
  // The message arrives only for a task that is already stored.
  std::optional<std::string> msg = sub.next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, id);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks WHERE id = $1::uuid", {*msg}), "1");

  EXPECT_EQ(PostTask(keyed).status, 200);
  EXPECT_EQ(PostTask(Obj(std::string(kSha) + R"(,"idempotency_key":"once","priority":3)")).status,
            409);
  EXPECT_EQ(PostTask("{}").status, 400);
  // Checked after the replay, the conflict and the refusal together: none of the three may publish
  // anything.
  EXPECT_TRUE(sub.drain().empty());
  EXPECT_EQ(coordinator.stderr_text().find("task notification failed"), std::string::npos);
}

TEST_F(TasksTest, FailedStepStoresAndAnnouncesNothing) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  Start({{"REDIS_ADDR", redis.addr()}});
  RedisSubscriber sub(redis.addr());
  ASSERT_TRUE(sub.ok());
  const std::string keyed = Obj(std::string(kSha) + R"(,"idempotency_key":"retry")");
  struct Case {
    std::string fault;
    std::string repair;
    std::string error;
  };
  // The rows fail one step later each time: storing the task, storing its event, then the commit,
  // which the third argument of FailOn selects. In the last two the task insert has already
  // succeeded, so finding no rows means it was rolled back.
  const Case cases[] = {
      {FailOn("INSERT", "tasks"), "DROP TRIGGER injected ON tasks", "task creation failed"},
      {FailOn("INSERT", "task_events"), "DROP TRIGGER injected ON task_events",
       "event creation failed"},
      {FailOn("INSERT", "task_events", true), "DROP TRIGGER injected ON task_events",
       "task commit failed"},
  };
  for (const Case& c : cases) {
    db::Result fault = db.connection().exec_script(c.fault);
    ASSERT_TRUE(fault.ok()) << fault.error();
    HttpResponse r = PostTask(keyed);
    // Repaired before the reply is checked and before the next row starts, since the last two rows
    // put a trigger of the same name on the same table.
    db::Result repair = db.connection().exec_script(c.repair);
    ASSERT_TRUE(repair.ok()) << repair.error();
    EXPECT_EQ(r.status, 500) << c.error;
    EXPECT_EQ(r.body, ErrorBody(c.error));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "0") << c.error;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM task_events"), "0") << c.error;
  }
  EXPECT_TRUE(sub.drain().empty());

  // The key stayed free: the retry creates the task.
  HttpResponse r = PostTask(keyed);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(sub.next(), JsonMember(r.body, "task_id"));
}

TEST_F(TasksTest, RedisOutageOnlyLogs) {
  // Held by pointer so that the stopped server can be replaced by a new one later in the test.
  auto redis = std::make_unique<RedisServer>();
  ASSERT_TRUE(redis->ok());
  // The coordinator got its Redis address at start, so the replacement has to listen on this same
  // port.
  int port = redis->port();
  Start({{"REDIS_ADDR", redis->addr()}});
  NewShaTask();  // connects
  redis->stop();

  // Posted while Redis is down: the task must still be created and its id returned.
  std::string id = NewShaTask();
  EXPECT_FALSE(id.empty());
  // Waits up to 5 s because the log line need not be there yet when the reply arrives.
  EXPECT_TRUE(coordinator.wait_for_stderr("task notification failed: ", 5s));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tasks"), "2");

  // Back up again: the client reconnects by itself.
  redis = std::make_unique<RedisServer>(port);
  ASSERT_TRUE(redis->ok());
  RedisSubscriber sub(redis->addr());
  std::string id3 = NewShaTask();
  // The first message seen must be the new task's, so the announcement lost in the outage must not
  // turn up ahead of it.
  EXPECT_EQ(sub.next(), id3);
}

// This test passes no REDIS_ADDR, and running that way must not be logged as a failed
// notification.
TEST_F(TasksTest, WithoutRedisNothingIsLogged) {
  NewShaTask();
  EXPECT_EQ(coordinator.stderr_text().find("task notification failed"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
