// vorn-scale: the coordinator's request latencies, reaper sweep, WAL per task
// and drain rate as the database fills with history (finished tasks) and with
// a backlog of queued tasks the measuring worker cannot take. The history is
// generated with set-based SQL in the shape the coordinator writes, and a
// sample of it is compared with rows a real coordinator wrote first.
//
//   vorn-scale                                     # sizes 0,1M,5M,q100k,q1M
//   vorn-scale --sizes 0,100k,q100k --data-dir ../scale-data
//   vorn-scale --coordinator-bin old/bin/vorn-coordinator --schema old/schema/schema.sql
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "db/pool.h"
#include "services.h"
#include "vorn/json.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Defaults for a run, each open to change by a command-line option in Main. The struct is filled
// once there and passed on as const, so the phases of a measurement share it without changing it.
struct Settings {
  std::string coordinator_bin;
  std::string schema;
  std::string loadgen_bin;
  std::string sizes = "0,1M,5M,q100k,q1M";
  // An upper bound: Measure stops earlier when `seconds` is over. MeasureSize also creates at
  // least this many claimable tasks, so raising it lengthens the set-up as well.
  int samples = 1000;
  double seconds = 10;  // time limit of one latency measurement
  int sweep = 1000;     // leases one reaper sweep expires
  int drain_tasks = 3000;
  // Handed to the load generator as its own limit. A drain that runs into it still yields a row,
  // with the WAL divided by the tasks that did finish.
  int drain_timeout_s = 120;
  int fill_jobs = 6;
  bool durable = false;
  bool check = true;
  std::string data_dir;
};

// A size of the table: finished tasks stored, or queued tasks the measuring
// worker cannot take ("q" in front).
struct Size {
  bool queued = false;
  long long count = 0;
  // The text as typed, e.g. "q100k". The tables parse it again for their first column, so it must
  // stay readable by ParseSize.
  std::string label;
};

// Reads one item of --sizes from both ends: a leading q marks a backlog, a trailing k or M
// multiplies. "q100k" loses its q, then its k, and "100" times 1000 gives 100,000 queued tasks;
// "5M" gives 5,000,000 finished ones.
std::optional<Size> ParseSize(std::string t) {
  Size s;
  s.label = t;
  if (!t.empty() && (t[0] == 'q' || t[0] == 'Q')) {
    s.queued = true;
    t.erase(0, 1);
  }
  long long mul = 1;
  if (!t.empty() && (t.back() == 'k' || t.back() == 'K')) mul = 1000;
  if (!t.empty() && (t.back() == 'm' || t.back() == 'M')) mul = 1000000;
  if (mul != 1) t.pop_back();
  // What is left must be plain digits, so "", "q", "k", "-5" and "1.5M" give nullopt, which Main
  // turns into an error naming the item.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  s.count = std::stoll(t) * mul;
  return s;
}

// Groups digits by three, for counts of zero or more.
std::string Thousands(long long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from there to the end make whole groups. With
    // 1234567 that holds at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567; i = 0 is left out
    // so that 123 gets no leading comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Ends the run; the servers are stopped on the way out.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what);
}

// Never returns null, so callers use the connection without a check.
std::unique_ptr<db::Connection> Open(const std::string& url) {
  db::Status st;
  auto c = db::Connection::Open(url, &st);
  if (!c) Die("database " + url + ": " + st.message());
  return c;
}

// Runs `sql` and dies on an error.
db::Result Must(db::Connection& c, const std::string& sql,
                std::initializer_list<db::Param> p = {}) {
  db::Result r = c.exec_sql(sql, p);
  // The statement is cut to 300 characters because it can carry thousands of characters of SQL,
  // which would bury the error.
  if (!r.ok()) Die(r.error() + "\n  in: " + sql.substr(0, 300));
  return r;
}

// For texts of several statements, such as kHelpers. They go through exec_script and take no
// parameters; single statements with parameters go through Must.
void MustScript(db::Connection& c, const std::string& sql) {
  db::Result r = c.exec_script(sql);
  if (!r.ok()) Die(r.error());
}

// Reads the first column of the first row. A value that cannot be read as an integer becomes -1,
// which no count(*) gives.
int64_t Int(db::Connection& c, const std::string& sql, std::initializer_list<db::Param> p = {}) {
  return Must(c, sql, p).get_int(0, 0).value_or(-1);
}

HttpHeaders Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Both tokens reach the coordinator through its environment in StartCoordinator, and the same
// constants go into the request headers and the load generator's arguments, so the three cannot
// drift apart.
constexpr char kApiToken[] = "scale-api-token";
constexpr char kEnrollmentToken[] = "scale-enrollment-token";

// The generator's helpers, made once per database: payloads and results of
// vector tasks to pick from (as the load generator makes them: 256 elements,
// multiples of 1/8), the enrolled workers history refers to, and how much has
// been generated.
const char* const kHelpers = R"SQL(
CREATE TABLE IF NOT EXISTS bench_fill (what text PRIMARY KEY, done bigint NOT NULL);
CREATE TABLE IF NOT EXISTS bench_vectors (k int PRIMARY KEY, payload jsonb, payload_hash text,
                                          result jsonb, result_hash text);
INSERT INTO bench_vectors
SELECT k, jsonb_build_object('a', a, 'b', b), encode(sha256(convert_to(
         jsonb_build_object('a', a, 'b', b)::text, 'UTF8')), 'hex'),
       s, encode(sha256(convert_to(s::text, 'UTF8')), 'hex')
FROM (SELECT k, jsonb_agg(x ORDER BY j) AS a, jsonb_agg(y ORDER BY j) AS b,
             jsonb_agg(x + y ORDER BY j) AS s
      FROM (SELECT k, j, (floor(random() * 2001) - 1000) / 8 AS x,
                   (floor(random() * 2001) - 1000) / 8 AS y
            FROM generate_series(0, 199) k, generate_series(1, 256) j) v
      GROUP BY k) g
ON CONFLICT DO NOTHING;
-- A time-ordered id (version 7) for coordinators that make them.
CREATE OR REPLACE FUNCTION bench_uuid7(ts timestamptz) RETURNS uuid LANGUAGE sql VOLATILE AS $$
  SELECT encode(set_byte(overlay(u PLACING substring(int8send(
           (extract(epoch FROM ts) * 1000)::bigint) FROM 3) FROM 1 FOR 6),
           6, (get_byte(u, 6) & 15) | 112), 'hex')::uuid
  FROM (SELECT uuid_send(gen_random_uuid()) AS u) r $$;
-- The coordinator's own time-ordered id (version 8): the microseconds modulo
-- 2^32 first, then the next 16 bits of them.
CREATE OR REPLACE FUNCTION bench_uuid8(ts timestamptz) RETURNS uuid LANGUAGE sql VOLATILE AS $$
  SELECT encode(set_byte(overlay(u PLACING substring(t FROM 5 FOR 4) || substring(t FROM 3 FOR 2)
           FROM 1 FOR 6), 6, (get_byte(u, 6) & 15) | 128), 'hex')::uuid
  FROM (SELECT uuid_send(gen_random_uuid()) AS u,
               int8send((extract(epoch FROM ts) * 1000000)::bigint) AS t) r $$;
)SQL";

// One task's shape, for comparing generated rows with rows the coordinator
// wrote: statuses, which columns are set, counters, the attempts and events
// in order with their fields, the id versions and the payload's fields.
const char* const kShapeSql = R"SQL(
SELECT t.status::text || ' ' || t.task_type || ' ' || t.required_device || ' | ' ||
  concat_ws(',', 'worker:' || (t.assigned_worker_id IS NOT NULL), 'lease:' ||
  (t.lease_token IS NOT NULL), 'until:' || (t.lease_expires_at IS NOT NULL), 'result:' ||
  coalesce(jsonb_typeof(t.result), '-'), 'rhash:' || coalesce(length(t.result_hash), 0),
  'error:' || coalesce(t.last_error, '-'), 'completed:' || (t.completed_at IS NOT NULL),
  'target:' || (t.target_worker_id IS NOT NULL), 'key:' || (t.idempotency_key IS NOT NULL),
  'attempts:' || t.attempts || '/' || t.max_attempts, 'priority:' || t.priority,
  'phash:' || length(t.payload_hash), 'idv:' || substr(t.id::text, 15, 1),
  'order:' || (t.created_at <= t.updated_at AND t.created_at <= coalesce(t.completed_at,
  t.updated_at)), 'payload:' || (SELECT string_agg(k, '+' ORDER BY k)
  FROM jsonb_object_keys(t.payload) k)) || ' | ' ||
  coalesce((SELECT string_agg(a.attempt_no || ':' || a.status || ':' || coalesce(a.error_code,
  '-') || ':' || (a.finished_at IS NOT NULL) || ':' || coalesce(length(a.result_hash), 0) ||
  ':v' || substr(a.lease_token::text, 15, 1), ',' ORDER BY a.attempt_no)
  FROM task_attempts a WHERE a.task_id = t.id), '') || ' | ' ||
  (SELECT string_agg(e.event_type || '{' || coalesce((SELECT string_agg(k || '=' ||
  jsonb_typeof(e.event_data -> k), '+' ORDER BY k) FROM jsonb_object_keys(e.event_data) k),
  '') || '}', ',' ORDER BY e.created_at, e.id) FROM task_events e WHERE e.task_id = t.id)
FROM tasks t WHERE t.id = ANY($1::uuid[])
)SQL";

// Generated tasks [lo, hi) of history: by i % 100, 85 succeeded, 3 failed after
// three rejected results, 2 failed after three expired leases, 7 cancelled
// while queued, 3 cancelled while running; one in five a vector addition.
// Times start in 2020, 10 ms apart, so history is older than anything real.
// $1 lo, $2 hi, $3 id version (4 or 7).
const char* const kFillFinished = R"SQL(
CREATE TEMP TABLE c ON COMMIT DROP AS
SELECT i, t0, id, cls, vec, w,
  CASE cls WHEN 'S' THEN 1 WHEN 'R' THEN 3 WHEN 'E' THEN 3 WHEN 'Q' THEN 0 ELSE 1 END AS n,
  CASE WHEN vec THEN 'vector_add_f32' ELSE 'sha256_batch' END AS kind,
  t0 + CASE cls WHEN 'S' THEN interval '40 ms' WHEN 'R' THEN interval '135 ms'
                WHEN 'E' THEN interval '192.02 s' WHEN 'Q' THEN interval '30 s'
                ELSE interval '5 s' END AS t1,
  coalesce(v.payload, p) AS payload,
  coalesce(v.payload_hash, encode(sha256(convert_to(p::text, 'UTF8')), 'hex')) AS phash,
  coalesce(v.result, r) AS result,
  coalesce(v.result_hash, encode(sha256(convert_to(r::text, 'UTF8')), 'hex')) AS rhash
FROM (SELECT i, t0, CASE $3::int WHEN 7 THEN bench_uuid7(t0) WHEN 8 THEN bench_uuid8(t0) ELSE gen_random_uuid() END AS id,
        CASE WHEN m < 85 THEN 'S' WHEN m < 88 THEN 'R' WHEN m < 90 THEN 'E' WHEN m < 97 THEN 'Q'
             ELSE 'C' END AS cls,
        vec, (i * 31) % 200 AS vk,
        (SELECT ids[1 + (i % array_length(ids, 1))] FROM bench_workers) AS w,
        CASE WHEN NOT vec THEN jsonb_build_object('input', 'scale-' || i, 'iterations', 1000)
        END AS p,
        CASE WHEN NOT vec THEN to_jsonb(encode(sha256(convert_to('r' || i, 'UTF8')), 'hex'))
        END AS r
      FROM (SELECT i, i % 100 AS m, (i / 7 + i) % 5 = 0 AS vec,
              timestamptz '2020-01-01 00:00:00+00' + i * interval '10 ms' AS t0
            FROM generate_series($1::bigint, $2::bigint - 1) i) s) x
LEFT JOIN bench_vectors v ON x.vec AND v.k = x.vk;
-- Attempt k: claimed at a, finished at f.
CREATE TEMP TABLE a ON COMMIT DROP AS
SELECT c.id, c.i, c.cls, c.w, k,
  CASE $3::int WHEN 7 THEN bench_uuid7(at) WHEN 8 THEN bench_uuid8(at) ELSE gen_random_uuid() END AS lease, at,
  at + CASE c.cls WHEN 'S' THEN interval '20 ms' WHEN 'R' THEN interval '15 ms'
                  WHEN 'E' THEN interval '62 s' ELSE interval '4.9 s' END AS f
FROM c, generate_series(1, c.n) k,
  LATERAL (SELECT c.t0 + CASE c.cls WHEN 'R' THEN k * interval '40 ms' WHEN 'E' THEN
           (k - 1) * interval '64 s' ELSE interval '20 ms' END AS at) x;
INSERT INTO tasks (id, task_type, required_device, payload, payload_hash, priority, max_attempts,
  attempts, status, assigned_worker_id, lease_token, lease_expires_at, result, result_hash,
  last_error, created_at, updated_at, completed_at, target_worker_id, idempotency_key)
SELECT id, kind, CASE WHEN vec THEN 'either' ELSE 'cpu' END, payload, phash, 0, 3, n,
  (CASE cls WHEN 'S' THEN 'succeeded' WHEN 'R' THEN 'failed' WHEN 'E' THEN 'failed'
   ELSE 'cancelled' END)::task_status, NULL, NULL, NULL,
  CASE WHEN cls = 'S' THEN result END, CASE WHEN cls = 'S' THEN rhash END,
  CASE cls WHEN 'R' THEN 'invalid result' WHEN 'E' THEN 'worker lease expired' END,
  t0, t1, CASE WHEN cls = 'S' THEN t1 END, NULL, NULL
FROM c ORDER BY i;
INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status, finished_at,
  result_hash, error_code)
SELECT a.id, a.w, a.k, a.lease,
  CASE a.cls WHEN 'S' THEN 'succeeded' WHEN 'R' THEN 'failed' ELSE 'expired' END, a.f,
  CASE WHEN a.cls = 'S' THEN c.rhash END,
  CASE a.cls WHEN 'R' THEN 'invalid_result' WHEN 'E' THEN 'lease_expired' WHEN 'C'
  THEN 'cancelled' END
FROM a JOIN c USING (id) ORDER BY a.at;
INSERT INTO task_events (task_id, event_type, event_data, created_at)
SELECT id, ty, d, ts FROM (
  SELECT id, 'created' AS ty, '{"source": "api"}'::jsonb AS d, t0 AS ts, 0 AS o FROM c
  UNION ALL
  SELECT id, 'claimed', jsonb_build_object('worker_id', w::text, 'attempt', k), at, 1 FROM a
  UNION ALL
  SELECT a.id, CASE a.cls WHEN 'S' THEN 'succeeded' WHEN 'R' THEN 'verification_failed'
    ELSE 'lease_expired' END,
    CASE a.cls WHEN 'S' THEN jsonb_build_object('worker_id', a.w::text, 'result_hash', c.rhash)
    WHEN 'R' THEN '{"reason": "invalid_result"}'::jsonb ELSE '{}'::jsonb END, a.f, 2
  FROM a JOIN c USING (id) WHERE a.cls IN ('S', 'R', 'E')
  UNION ALL
  SELECT id, 'cancelled', jsonb_build_object('previous_status',
    CASE cls WHEN 'Q' THEN 'queued' ELSE 'running' END), t1, 3 FROM c WHERE cls IN ('Q', 'C')
) e ORDER BY ts, o;
)SQL";

// Queued tasks [lo, hi) the measuring worker cannot take: half vector
// additions that need a GPU, half hash chains meant for another worker.
const char* const kFillQueued = R"SQL(
CREATE TEMP TABLE c ON COMMIT DROP AS
SELECT i, t0, CASE $3::int WHEN 7 THEN bench_uuid7(t0) WHEN 8 THEN bench_uuid8(t0) ELSE gen_random_uuid() END AS id,
  i % 2 = 0 AS vec, (i * 31) % 200 AS vk,
  (SELECT ids[1 + (i % array_length(ids, 1))] FROM bench_workers) AS w
FROM (SELECT i, timestamptz '2020-01-01 00:00:00+00' + i * interval '10 ms' AS t0
      FROM generate_series($1::bigint, $2::bigint - 1) i) s;
INSERT INTO tasks (id, task_type, required_device, payload, payload_hash, priority, max_attempts,
  created_at, updated_at, target_worker_id)
SELECT id, CASE WHEN vec THEN 'vector_add_f32' ELSE 'sha256_batch' END,
  CASE WHEN vec THEN 'gpu' ELSE 'cpu' END, p, encode(sha256(convert_to(p::text, 'UTF8')), 'hex'),
  0, 3, t0, t0, CASE WHEN NOT vec THEN w END
FROM (SELECT c.*, CASE WHEN vec THEN (SELECT payload FROM bench_vectors v WHERE v.k = c.vk)
      ELSE jsonb_build_object('input', 'scale-' || i, 'iterations', 1000) END AS p FROM c) x
ORDER BY i;
INSERT INTO task_events (task_id, event_type, event_data, created_at)
SELECT id, 'created', '{"source": "api"}'::jsonb, t0 FROM c ORDER BY i;
)SQL";

// A running coordinator and the port it listens on. The port is 0 until StartCoordinator picks
// one.
struct Coordinator {
  CoordinatorProcess process;
  int port = 0;
};

// Starts a coordinator on a fresh local port against database `db`, and dies if it does not start.
// The database must have been created with the schema before.
void StartCoordinator(const Settings& s, const PostgresServer& pg, const std::string& db,
                      Coordinator* c) {
  c->port = FreePort();
  std::map<std::string, std::string> env{{"DATABASE_URL", pg.url(db)},
                                         {"VORN_API_TOKEN", kApiToken},
                                         {"VORN_ENROLLMENT_TOKEN", kEnrollmentToken},
                                         {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(c->port)}};
  std::string error;
  // The log is named after the database, so the runs against scale_shapes, scale_empty and the
  // filled databases do not share one log.
  if (!c->process.start(s.coordinator_bin, env, c->port, pg.dir() + "/coordinator-" + db + ".log",
                        &error)) {
    Die("coordinator: " + error);
  }
}

// Enrols a worker; returns its token.
std::string Enrol(HttpConnection& http, const std::string& name, const std::string& caps,
                  std::string* id = nullptr) {
  // `caps` is pasted between the brackets as it is, so it must hold the quoted, comma-separated
  // names, like "cpu","sha256_batch". The name is not escaped either and must be plain text.
  HttpResponse r = http.post("/v1/workers/register",
                             R"({"name":")" + name + R"(","capabilities":[)" + caps +
                                 R"(],"cpu_cores":4,"memory_bytes":8589934592})",
                             {{"X-Enrollment-Token", kEnrollmentToken}});
  json::Document doc;
  if (r.status != 201 || !doc.Parse(r.body).ok()) Die("enrolment: " + r.body);
  // The id is wanted only by callers that refer to the worker in SQL or as a task's target; the
  // others leave the pointer null.
  if (id && doc.root().find("worker_id")) *id = doc.root().find("worker_id")->string_value();
  std::string token(doc.root().find("token")->string_value());
  // One heartbeat at once, so that the worker has reported in before it claims anything or a task
  // is aimed at it.
  if (http.post("/v1/workers/heartbeat", "", Bearer(token)).status != 200) Die("heartbeat");
  return token;
}

// Creates a task over the API and returns its id. Anything but a 201 ends the run, since later
// steps count on the exact number of tasks.
std::string CreateTask(HttpConnection& http, const std::string& body) {
  HttpResponse r = http.post("/v1/tasks", body, Bearer(kApiToken));
  json::Document doc;
  if (r.status != 201 || !doc.Parse(r.body).ok()) Die("task creation: " + r.body);
  return std::string(doc.root().find("task_id")->string_value());
}

// Builds a hash task's JSON. With max_attempts 0 the field is left out and the coordinator's own
// default applies. The text must end in the outer closing brace: RunRealTasks inserts a further
// field just before it.
std::string ShaTask(const std::string& tag, int max_attempts = 0) {
  return R"({"kind":"sha256_batch","payload":{"input":")" + tag + R"(","iterations":1000})" +
         (max_attempts ? ",\"max_attempts\":" + std::to_string(max_attempts) : "") + "}";
}

// Builds a vector addition of 256 elements a side, as many as bench_vectors holds, so that stored
// sizes can be compared. RunRealTasks looks for the quoted word "either" in this text to make a
// GPU task of it.
std::string VectorTask(std::mt19937& rng) {
  std::string a, b;
  for (int k = 0; k < 256; ++k) {
    if (k) {
      a.push_back(',');
      b.push_back(',');
    }
    // The integer part runs from -1000 to 1000 and a fixed fraction is appended as text, e.g.
    // "-1000.5" and "1000.25". Halves and quarters of this size are exact in a 32-bit float, so
    // the sums carry no rounding.
    a.append(std::to_string(static_cast<int>(rng() % 2001) - 1000)).append(".5");
    b.append(std::to_string(static_cast<int>(rng() % 2001) - 1000)).append(".25");
  }
  return R"({"kind":"vector_add_f32","required_device":"either","payload":{"a":[)" + a +
         "],\"b\":[" + b + "]}}";
}

// What a claim gave: the lease is needed to submit, and `result` holds the right answer as JSON
// text. With a status other than 200 the three strings stay empty.
struct ClaimReply {
  int status = 0;
  std::string id, lease, result;
};

// Claims one task, whichever the coordinator hands out; the caller cannot choose. A status other
// than 200 is returned, not fatal, because Measure uses it to notice an empty queue.
ClaimReply Claim(HttpConnection& http, const std::string& token) {
  ClaimReply out;
  HttpResponse r = http.get("/v1/worker/tasks/claim", Bearer(token));
  out.status = r.status;
  if (r.status != 200) return out;
  json::Document doc;
  if (!doc.Parse(r.body).ok()) Die("claim reply: " + r.body);
  out.id = doc.root().find("task_id")->string_value();
  out.lease = doc.root().find("lease_token")->string_value();
  // The answer is worked out here, ahead of the submission, so the timed submissions in
  // MeasureSize hold the request alone. The work counts towards the claim's time instead.
  out.result = CorrectResult(doc.root());
  return out;
}

// Sends `result` under the lease of `c` and returns the status for the caller to judge. `result`
// is separate from c.result so that a wrong answer can be sent too. It is pasted as raw JSON: a
// hash must bring its own quotes, a vector its brackets.
int Submit(HttpConnection& http, const std::string& token, const ClaimReply& c,
           const std::string& result) {
  return http
      .post("/v1/worker/tasks/" + c.id + "/result",
            R"({"lease_token":")" + c.lease + R"(","result":)" + result + "}", Bearer(token))
      .status;
}

// Writes a PostgreSQL array literal, {id1,id2}, for parameters cast to uuid[]. UUIDs need no
// quoting there; an empty list gives {}, which matches no row.
std::string IdArray(const std::vector<std::string>& ids) {
  std::string a = "{";
  for (size_t i = 0; i < ids.size(); ++i) a += (i ? "," : "") + ids[i];
  return a + "}";
}

// Waits until none of `ids` is running (the reaper has been by).
void AwaitReaper(db::Connection& c, const std::vector<std::string>& ids) {
  // The limit covers the coordinator's wait until its next sweep as well as the sweep. The leases
  // must have been lapsed before, or their normal running time would count against it too.
  const auto until = Clock::now() + 60s;
  while (Int(c, "SELECT count(*) FROM tasks WHERE id = ANY($1::uuid[]) AND status = 'running'",
             {IdArray(ids)}) > 0) {
    if (Clock::now() > until) Die("the reaper did not expire the leases within 60 s");
    std::this_thread::sleep_for(100ms);
  }
}

// Lets the leases of `ids` run out now (instead of after the lease time).
void LapseLeases(db::Connection& c, const std::vector<std::string>& ids) {
  // One second in the past makes the lease overdue as soon as this commits. The status filter
  // leaves tasks alone that have ended or gone back to the queue.
  Must(c,
       "UPDATE tasks SET lease_expires_at = now() - interval '1 second' "
       "WHERE id = ANY($1::uuid[]) AND status = 'running'",
       {IdArray(ids)});
}

struct RealSample {
  // The keys serve as labels in the output as well. Main takes the shapes of each outcome and then
  // joins them into one set.
  std::map<std::string, std::vector<std::string>> ids;  // by outcome
};

// Runs a few tasks of each outcome through the real coordinator.
RealSample RunRealTasks(db::Connection& c, int port) {
  // The outcomes are produced one after another because a claim takes any task the worker may run.
  // Each block must leave nothing claimable behind, or the next one would claim a stranger's task
  // and the samples would mix.
  RealSample out;
  HttpConnection http(port, 60s);
  const std::string token = Enrol(http, "shape-worker", R"("cpu","sha256_batch","vector_add_f32")");
  std::mt19937 rng(7);
  // Succeeded.
  for (int i = 0; i < 8; ++i) {
    out.ids["succeeded"].push_back(
        CreateTask(http, i % 4 == 3 ? VectorTask(rng) : ShaTask("shape-s" + std::to_string(i))));
  }
  // Eight tasks are queued and eight claims made, so this empties the queue again. The order in
  // which they come does not matter, as each claim brings its own id and answer.
  for (size_t i = 0; i < out.ids["succeeded"].size(); ++i) {
    ClaimReply cl = Claim(http, token);
    if (cl.status != 200 || Submit(http, token, cl, cl.result) != 200) Die("real task failed");
  }
  // Failed after three rejected results.
  for (int i = 0; i < 4; ++i) {
    out.ids["rejected"].push_back(
        CreateTask(http, i % 2 ? VectorTask(rng) : ShaTask("shape-r" + std::to_string(i))));
  }
  // Four tasks times three attempts make 12 claims: a rejected task goes back to the queue until
  // its third rejection fails it. This rests on a default of three attempts, the number the
  // generated rows carry.
  for (size_t i = 0; i < out.ids["rejected"].size() * 3; ++i) {
    ClaimReply cl = Claim(http, token);
    // Wrong, but of the right JSON type: an array of two elements instead of 256, or a string far
    // shorter than a hash. The task is then refused for its value.
    const std::string wrong = cl.result.starts_with('[') ? "[1,2]" : "\"00\"";
    if (cl.status != 200 || Submit(http, token, cl, wrong) != 422) {
      if (cl.status != 200) Die("claim of a task to reject: " + std::to_string(cl.status));
    }
  }
  // Failed after three expired leases.
  for (int i = 0; i < 4; ++i) {
    out.ids["expired"].push_back(
        CreateTask(http, i % 2 ? VectorTask(rng) : ShaTask("shape-e" + std::to_string(i))));
  }
  // One round uses up one attempt of each of the four tasks. All four are claimed before any lease
  // is lapsed, so no task can come round twice within a round.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < out.ids["expired"].size(); ++i) {
      if (Claim(http, token).status != 200) Die("claim of a task to expire");
    }
    LapseLeases(c, out.ids["expired"]);
    // The next round can claim the tasks only after the reaper has put them back into the queue.
    // After the third round they are failed and the queue is empty.
    AwaitReaper(c, out.ids["expired"]);
  }
  // Cancelled while queued, and while running.
  for (int i = 0; i < 4; ++i) {
    std::string id =
        CreateTask(http, i % 2 ? VectorTask(rng) : ShaTask("shape-q" + std::to_string(i)));
    // Cancelled straight after its creation and before any claim, so the row has no attempt, which
    // is what class Q of the generated history copies.
    if (http.post("/v1/tasks/" + id + "/cancel", "", Bearer(kApiToken)).status != 200)
      Die("cancel");
    out.ids["cancelled queued"].push_back(id);
  }
  for (int i = 0; i < 4; ++i) {
    out.ids["cancelled running"].push_back(
        CreateTask(http, i % 2 ? VectorTask(rng) : ShaTask("shape-c" + std::to_string(i))));
  }
  // Cancels the task just claimed, by cl.id, rather than the i-th one created, since claims need
  // not follow the order of creation.
  for (size_t i = 0; i < out.ids["cancelled running"].size(); ++i) {
    ClaimReply cl = Claim(http, token);
    if (cl.status != 200 ||
        http.post("/v1/tasks/" + cl.id + "/cancel", "", Bearer(kApiToken)).status != 200) {
      Die("cancel of a running task");
    }
  }
  // Queued: the measuring worker's kinds, one that needs a GPU and one meant
  // for another worker (the backlog).
  std::string other;
  // This worker never claims. It exists so that there is an id to aim a task at, and its claims
  // would otherwise take the queued tasks below.
  Enrol(http, "shape-other", R"("cpu","gpu","sha256_batch","vector_add_f32")", &other);
  // These stay queued for good, so they come last: a claim made after this point would pick up the
  // first two. The first two shapes do not occur in the generated backlog, the other two are its
  // two halves.
  out.ids["queued"].push_back(CreateTask(http, ShaTask("shape-queued")));
  out.ids["queued"].push_back(CreateTask(http, VectorTask(rng)));
  std::string gpu = VectorTask(rng);
  // The 8 characters replaced are the word with both its quotes.
  gpu.replace(gpu.find("\"either\""), 8, "\"gpu\"");
  out.ids["queued"].push_back(CreateTask(http, gpu));
  std::string targeted = ShaTask("shape-targeted");
  // Inserting at size - 1 puts the field inside the outer object, before its closing brace.
  targeted.insert(targeted.size() - 1, R"(,"target_worker_id":")" + other + "\"");
  out.ids["queued"].push_back(CreateTask(http, targeted));
  return out;
}

// Equal shapes collapse in the set: eight succeeded tasks of two kinds come down to one shape per
// kind if the coordinator writes them alike.
std::set<std::string> Shapes(db::Connection& c, const std::vector<std::string>& ids) {
  std::set<std::string> out;
  db::Result r = Must(c, kShapeSql, {IdArray(ids)});
  for (int i = 0; i < r.rows(); ++i) out.emplace(r.get(i, 0));
  return out;
}

// Stored sizes by kind of the tasks `where` picks: payload and result
// (as stored, after compression), events and attempts per task, in bytes.
std::map<std::string, std::vector<double>> Sizes(db::Connection& c, const std::string& where) {
  // `where` becomes part of the statement and may use the alias t. Tasks without a result are
  // skipped by avg; a kind with none at all gets 0 by the coalesce.
  db::Result r = Must(
      c,
      "SELECT task_type, avg(pg_column_size(payload)), coalesce(avg(pg_column_size(result)), 0), "
      "(SELECT count(*) FROM task_events e WHERE e.task_id = ANY(array_agg(t.id)))::float / "
      "count(*), (SELECT count(*) FROM task_attempts a WHERE a.task_id = ANY(array_agg(t.id)))"
      "::float / count(*) FROM tasks t WHERE " +
          where + " GROUP BY 1 ORDER BY 1");
  std::map<std::string, std::vector<double>> out;
  for (int i = 0; i < r.rows(); ++i) {
    for (int k = 1; k < 5; ++k) {
      // Columns 1 to 4 become v[0] to v[3]: payload bytes, result bytes, events per task, attempts
      // per task. SizesText and CheckShapes rely on the first two places.
      out[std::string(r.get(i, 0))].push_back(atof(std::string(r.get(i, k)).c_str()));
    }
  }
  return out;
}

std::string SizesText(const std::map<std::string, std::vector<double>>& sizes) {
  std::string out;
  char b[200];
  for (const auto& [kind, v] : sizes) {
    snprintf(b, sizeof b, "%s%s payload %.0f B, result %.0f B", out.empty() ? "" : "; ",
             kind.c_str(), v[0], v[1]);
    out += b;
  }
  return out;
}

// Compares shapes of a sample of generated rows with those of the real ones;
// dies when a generated shape is one the coordinator never wrote.
void CheckShapes(db::Connection& c, const std::set<std::string>& real,
                 const std::map<std::string, std::vector<double>>& real_sizes, bool queued) {
  // SYSTEM (1) reads about one page in a hundred, which stays quick on millions of rows. The date
  // limit keeps out tasks made by real requests: generated ones start in 2020, and at 10 ms apart
  // 5 million of them span only about 14 hours.
  db::Result r = Must(c,
                      "SELECT array_agg(id)::text FROM (SELECT id FROM tasks TABLESAMPLE "
                      "SYSTEM (1) WHERE created_at < '2021-01-01' LIMIT 3000) s");
  std::string ids(r.get(0, 0));
  db::Result shapes = Must(c, kShapeSql, {ids});
  std::map<std::string, int> generated;
  for (int i = 0; i < shapes.rows(); ++i) ++generated[std::string(shapes.get(i, 0))];
  // No shapes at all proves nothing, so it fails the check like an unknown shape.
  bool ok = !generated.empty();
  for (const auto& [shape, n] : generated) {
    if (!real.count(shape)) {
      printf("  GENERATED SHAPE NOT WRITTEN BY THE COORDINATOR (%d rows):\n    %s\n", n,
             shape.c_str());
      ok = false;
    }
  }
  // For information only. One database holds one kind of generated row, so some real shapes are
  // expected to be missing from the sample, and that does not fail the check.
  int matched = 0;
  for (const std::string& shape : real) matched += generated.count(shape) ? 1 : 0;
  printf(
      "  shape check: %d generated rows sampled, %zu shapes, all among the %zu the "
      "coordinator wrote (%d of those seen)\n",
      shapes.rows(), generated.size(), real.size(), matched);
  if (!ok) {
    printf("  the coordinator wrote:\n");
    for (const std::string& shape : real) printf("    %s\n", shape.c_str());
    Die("generated history differs from the coordinator's rows");
  }
  // Stored sizes of payloads and results by kind within a third of the
  // coordinator's (the real sample is small, vector contents are random).
  auto gen =
      Sizes(c, "t.id = ANY('" + ids + "'::uuid[])" + (queued ? "" : " AND t.status = 'succeeded'"));
  printf("  stored sizes, generated: %s\n", SizesText(gen).c_str());
  fflush(stdout);
  for (const auto& [kind, v] : gen) {
    auto it = real_sizes.find(kind);
    if (it == real_sizes.end()) Die("no real " + kind + " task to compare sizes with");
    // Queued tasks have no result, so just their payloads are compared. For finished ones the
    // sample was limited to succeeded tasks, the same status real_sizes was taken from. Events and
    // attempts are not compared here, since the shapes already list them.
    for (int k = 0; k < (queued ? 1 : 2); ++k) {
      // A factor of 1.34 either way: against a real average of 1000 B, anything from about 746 B
      // to 1340 B passes.
      if (v[k] > it->second[k] * 1.34 || v[k] < it->second[k] / 1.34) {
        Die("generated " + kind + (k ? " results" : " payloads") +
            " differ in size from the coordinator's");
      }
    }
  }
}

// Which id version the coordinator writes (4 random, 7 time-ordered).
int IdVersion(db::Connection& c, const std::vector<std::string>& ids) {
  // In a UUID's text the version is the 15th character, after 8 digits, a dash, 4 digits and a
  // dash. It is read as a hex digit: '7' becomes x7, then the bits 0111, then 7. The fill scripts
  // build versions 7 and 8 themselves and use random ids for any other.
  return static_cast<int>(Int(c,
                              "SELECT max(('x' || substr(id::text, 15, 1))::bit(4)::int) "
                              "FROM tasks WHERE id = ANY($1::uuid[])",
                              {IdArray(ids)}));
}

// Fills `db` up to `target` generated rows of its kind, in chunks of 50,000
// tasks over several connections, then VACUUM ANALYZE and CHECKPOINT.
void Fill(const Settings& s, const PostgresServer& pg, const std::string& db, bool queued,
          long long target, int uuid_version) {
  auto c = Open(pg.url(db));
  const std::string what = queued ? "queued" : "finished";
  // Filling goes on from what an earlier size or an earlier run on a kept cluster left. After 1M,
  // a target of 5M generates just the tasks from 1,000,000 to 4,999,999.
  long long done =
      Int(*c, "SELECT coalesce((SELECT done FROM bench_fill WHERE what = $1), 0)", {what});
  if (done >= target) return;
  printf("  filling %s: %s → %s %s tasks ...\n", db.c_str(), Thousands(done).c_str(),
         Thousands(target).c_str(), what.c_str());
  fflush(stdout);
  const auto t0 = Clock::now();
  // Also the size of a transaction: a chunk is stored whole or not at all.
  constexpr long long kChunk = 50000;
  std::atomic<long long> next{done};
  std::atomic<bool> failed{false};
  std::vector<std::thread> jobs;
  const long long offset = queued ? 100000000LL : 0;  // keeps the two kinds' inputs apart
  for (int j = 0; j < s.fill_jobs; ++j) {
    jobs.emplace_back([&] {
      auto conn = Open(pg.url(db));
      for (;;) {
        // The atomic counter hands every thread a range of its own, so no index is generated twice
        // and a fast thread simply takes more chunks. From 0 to 120,000 the ranges are 0 to
        // 50,000, 50,000 to 100,000, and a last one cut at 120,000 by the min below.
        long long lo = next.fetch_add(kChunk);
        if (lo >= target || failed.load()) return;
        long long hi = std::min(target, lo + kChunk);
        // The explicit transaction holds the script's temporary tables, which are dropped on
        // commit. The next chunk on this connection can then create tables of the same names
        // again.
        db::Result r = conn->exec_sql("BEGIN");
        std::string script = queued ? kFillQueued : kFillFinished;
        // The script's parameters, substituted: a multi-statement text takes none.
        for (auto [k, v] : {std::pair<std::string, long long>{"$1", offset + lo},
                            {"$2", offset + hi},
                            {"$3", uuid_version}}) {
          // Searching on from p is enough, since the digits just put in contain no "$" and cannot
          // match again. The scripts use no parameter above $3, so "$1" cannot hit the start of a
          // longer name such as "$10".
          for (size_t p = script.find(k); p != std::string::npos; p = script.find(k, p)) {
            script.replace(p, k.size(), std::to_string(v));
          }
        }
        r = conn->exec_script(script);
        if (!r.ok()) {
          fprintf(stderr, "fill: %s\n", r.error().c_str());
          // The other threads see this before their next chunk and return; a chunk already under
          // way is finished first.
          failed.store(true);
          conn->exec_sql("ROLLBACK");
          return;
        }
        if (!conn->exec_sql("COMMIT").ok()) failed.store(true);
      }
    });
  }
  for (std::thread& t : jobs) t.join();
  if (failed.load()) Die("filling failed");
  // Written after all the threads have joined without a failure, so the number stands for a
  // complete range from 0 to `target`. Main reads it again to label the row.
  Must(*c,
       "INSERT INTO bench_fill VALUES ($1, $2) ON CONFLICT (what) DO UPDATE SET done = "
       "EXCLUDED.done",
       {what, target});
  const double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Gives the planner fresh statistics and leaves the table vacuumed, so that the requests
  // measured next do not run on stale plans or trigger that work themselves.
  Must(*c, "VACUUM ANALYZE");
  // Writes out the pages the fill left dirty now, instead of during the measurements.
  Must(*c, "CHECKPOINT");
  printf("  filled in %.0f s, VACUUM ANALYZE and CHECKPOINT in %.0f s\n", fill_s,
         std::chrono::duration<double>(Clock::now() - t0).count() - fill_s);
  fflush(stdout);
}

// p50 and p99 in milliseconds, "n/a" without samples.
struct Latency {
  // One entry per request, in the order made. It stays empty for a route that was not measured,
  // which prints as n/a.
  std::vector<double> ms;
  std::string str() const {
    if (ms.empty()) return "n/a";
    char b[64];
    snprintf(b, sizeof b, "%.2f / %.2f", Percentile(ms, 0.5), Percentile(ms, 0.99));
    return b;
  }
};

// Calls `f` until `samples` or the time limit (at least 3 times), after
// `pause` each time; `f` returns false to stop early.
template <typename F>
Latency Measure(const Settings& s, F f, Clock::duration pause = {}) {
  Latency out;
  const auto until = Clock::now() + std::chrono::duration<double>(s.seconds);
  // The sample count is the hard limit, the time limit gives way to a minimum of three: with very
  // slow requests three still run, but with --samples 2 two do.
  for (int i = 0; i < s.samples && (i < 3 || Clock::now() < until); ++i) {
    // The pause comes before the clock starts, so it is not part of the figure, but it does use up
    // the time limit. At 1.1 s a pause and 10 s in all, at most ten scrapes are made.
    std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    // A call that returns false is not recorded, so the final claim that finds the queue empty
    // does not distort the claim figures.
    if (!f(i)) break;
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

// The figures of one size, filled by MeasureSize and printed by the two tables. The value -1 means
// not measured and is printed as n/a, as is an empty Latency.
struct Row {
  std::string label;
  long long tasks = 0;
  Latency empty_claim, claim, result, dashboard, status, events, metrics, list;
  // The operator's routes, where the coordinator has them.
  Latency list_failed, list_deep, attempts, workers, stats;
  double sweep_ms = -1;
  int swept = 0;
  // In bytes; PrintTable divides by 1000 for KB.
  double wal_per_task = -1;
  double drain = -1;
  long long db_bytes = 0;
};

// The measuring worker's claimable tasks: its queued ones (untargeted, no GPU).
constexpr char kClaimableWhere[] =
    "status = 'queued' AND target_worker_id IS NULL AND required_device <> 'gpu'";

// Cancels what is left of the tasks it could take, running ones too (their
// leases would put them back into the queue).
void CancelLeftovers(db::Connection& c, int port) {
  // Cancels through the API, so the coordinator itself writes the status and the events. The
  // backlog is untouched, because its tasks need a GPU or have a target and the filter leaves both
  // out.
  HttpConnection http(port, 60s);
  db::Result r = Must(c,
                      "SELECT id::text FROM tasks WHERE status IN ('queued', 'running') "
                      "AND target_worker_id IS NULL AND required_device <> 'gpu'");
  for (int i = 0; i < r.rows(); ++i) {
    // The answer is not looked at: a task may have ended between the select and this request, and
    // that need not stop the run.
    http.post("/v1/tasks/" + std::string(r.get(i, 0)) + "/cancel", "", Bearer(kApiToken));
  }
}

// tasks/s of a 64-worker drain by the load generator against this
// coordinator; the WAL it wrote per task into *wal.
double Drain(const Settings& s, const PostgresServer& pg, const std::string& db,
             const Coordinator& coord, db::Connection& c, double* wal) {
  // With full-page writes on, the first change to a page after a checkpoint logs the whole page.
  // Starting each drain from a fresh checkpoint puts the sizes on the same footing for WAL per
  // task.
  Must(c, "CHECKPOINT");
  // The log position before the drain. The difference to the position afterwards is in bytes:
  // 30,000,000 bytes over 3,000 finished tasks are 10,000 each, shown as 10.0 KB. The divisor is
  // at least 1, so a drain that finished nothing does not divide by zero.
  const std::string lsn0(Must(c, "SELECT pg_current_wal_lsn()::text").get(0, 0));
  // Taken from the database's clock and not from this process, because it is compared with
  // completed_at to count the drain's own finished tasks.
  const std::string start(Must(c, "SELECT now()::text").get(0, 0));
  const std::string out = pg.dir() + "/drain.out";
  std::vector<std::string> argv = {s.loadgen_bin,
                                   "--url",
                                   "http://127.0.0.1:" + std::to_string(coord.port),
                                   "--api-token",
                                   kApiToken,
                                   "--enrollment-token",
                                   kEnrollmentToken,
                                   "--database-url",
                                   pg.url(db),
                                   "--pid",
                                   std::to_string(coord.process.pid()),
                                   "--workers",
                                   "64",
                                   "--tasks",
                                   std::to_string(s.drain_tasks),
                                   "--preload",
                                   "--timeout-s",
                                   std::to_string(s.drain_timeout_s)};
  std::string cmd;
  // Single quotes keep a path with spaces one argument and stop the shell from interpreting
  // characters in the database URL.
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  cmd += "> '" + out + "' 2>&1";
  // Blocks until the load generator has ended. Its exit code is kept for the message below and
  // does not end the run: the rate it printed is still used.
  const int rc = system(cmd.c_str());
  // Per task that finished: a drain that ran out of time finished fewer.
  const int64_t finished = Int(c,
                               "SELECT count(*) FROM tasks WHERE status = 'succeeded' "
                               "AND completed_at >= $1::timestamptz",
                               {start});
  *wal = static_cast<double>(Int(c, "SELECT pg_current_wal_lsn() - $1::pg_lsn", {lsn0})) /
         static_cast<double>(std::max<int64_t>(finished, 1));
  if (finished < s.drain_tasks) {
    printf("  the drain finished %lld of %d tasks in its %d s\n", static_cast<long long>(finished),
           s.drain_tasks, s.drain_timeout_s);
    // Its leftovers would be the next drain's.
    CancelLeftovers(c, coord.port);
  }
  // The summary row: "| 64 | <tasks/s> | ...".
  FILE* f = fopen(out.c_str(), "r");
  double rate = -1;
  char line[4096];
  while (f && fgets(line, sizeof line, f)) {
    // Seven characters are the length of "| 64 | ", so atof starts at the rate and stops at the
    // next blank: "| 64 | 850 | ..." gives 850. The 64 must match the --workers argument above.
    // Without such a line the rate stays -1.
    if (strncmp(line, "| 64 | ", 7) == 0) rate = atof(line + 7);
  }
  if (f) fclose(f);
  if (rc != 0) printf("  the load generator's drain was not verified (see %s)\n", out.c_str());
  return rate;
}

// Measures one size in a fixed order in which each phase leaves what the next needs: tasks are
// created, swept back into the queue, claimed, finished, the rest cancelled so that claims come
// back empty, then the reads, and the drain last. `size` is already stored when this is called.
Row MeasureSize(const Settings& s, const PostgresServer& pg, const std::string& db,
                const Size& size, Coordinator& coord) {
  Row row;
  row.label = size.label;
  auto c = Open(pg.url(db));
  HttpConnection http(coord.port, 120s);
  std::string worker_id;
  // The process id and the label make the name differ from those of earlier runs and sizes in the
  // same kept database.
  const std::string token =
      Enrol(http, "scale-measure-" + std::to_string(getpid()) + "-" + size.label,
            R"("cpu","sha256_batch","vector_add_f32")", &worker_id);
  std::mt19937 rng(11);

  // Its tasks, created now: newer than the backlog, so behind it in claim order.
  const int want = std::max(s.samples, s.sweep);
  // Claimable tasks an interrupted run may have left in a kept cluster count towards the total, so
  // the queue is topped up rather than filled again.
  const long long have =
      Int(*c, std::string("SELECT count(*) FROM tasks WHERE ") + kClaimableWhere);
  {
    const std::string tmpl = R"({"kind":"sha256_batch","payload":{"input":"scale-m-)";
    // One in five is a vector addition, the same share as in the generated history: 200 of 1,000
    // when starting from none.
    for (long long i = have; i < want; ++i) {
      CreateTask(http, i % 5 == 0 ? VectorTask(rng)
                                  : tmpl + std::to_string(i) + "-" + std::to_string(rng()) +
                                        R"(","iterations":1000}})");
    }
  }

  // Reaper sweep: `sweep` leases held by the measuring worker, written as a
  // claim writes them, lapse at once; the sweep's transaction starts when it
  // stamps the attempts and ends when its changes show.
  {
    db::Result r =
        Must(*c,
             std::string("SELECT array_agg(id)::text FROM (SELECT id FROM tasks WHERE ") +
                 kClaimableWhere + " ORDER BY created_at LIMIT $1) s",
             {s.sweep});
    const std::string ids(r.get(0, 0));
    // One transaction, so the reaper sees all the leases at the same moment, already overdue.
    // Committed one by one, they could be split over several sweeps.
    Must(*c, "BEGIN");
    Must(*c,
         "UPDATE tasks SET status = 'running', assigned_worker_id = $2::uuid, "
         "lease_token = gen_random_uuid(), lease_expires_at = now() - interval '1 second', "
         "attempts = attempts + 1, updated_at = now() WHERE id = ANY($1::uuid[])",
         {ids, worker_id});
    // Reads the attempt number and the lease token that the UPDATE has just written, so it has to
    // follow it; the attempt row and the task then agree.
    Must(*c,
         "INSERT INTO task_attempts (task_id, worker_id, attempt_no, lease_token, status) "
         "SELECT id, $2::uuid, attempts, lease_token, 'running' FROM tasks "
         "WHERE id = ANY($1::uuid[])",
         {ids, worker_id});
    Must(*c,
         "INSERT INTO task_events (task_id, event_type, event_data) SELECT id, 'claimed', "
         "jsonb_build_object('worker_id', $2::text, 'attempt', attempts) FROM tasks "
         "WHERE id = ANY($1::uuid[])",
         {ids, worker_id});
    Must(*c, "COMMIT");
    // One task stands for the rest: the loop polls the first id of the array, which keeps the
    // query cheap however many leases are swept.
    const std::string last(Must(*c, "SELECT ($1::uuid[])[1]::text", {ids}).get(0, 0));
    const auto until = Clock::now() + 30s;
    std::string seen;
    for (;;) {
      // The database's clock comes back with the status, so the end of the sweep is on the same
      // clock as finished_at. The figure is exact to about one poll: 1 ms of sleep and a query.
      db::Result p = Must(*c,
                          "SELECT clock_timestamp()::text, status::text FROM tasks "
                          "WHERE id = $1::uuid",
                          {last});
      if (p.get(0, 1) != "running") {
        seen = p.get(0, 0);
        break;
      }
      if (Clock::now() > until) Die("no reaper sweep within 30 s");
      std::this_thread::sleep_for(1ms);
    }
    // Time from the earliest finished_at to the moment the change was seen: from 12:00:00.100 to
    // 12:00:00.350 gives 250 ms. Attempts stamped in one transaction share a time, so the distinct
    // times count the sweeps. The one-minute limit keeps out attempts of the same tasks that
    // expired in an earlier run.
    db::Result sw = Must(*c,
                         "SELECT count(*), count(DISTINCT finished_at), "
                         "extract(epoch FROM ($2::timestamptz - min(finished_at))) * 1000 "
                         "FROM task_attempts WHERE task_id = ANY($1::uuid[]) "
                         "AND status = 'expired' AND error_code = 'lease_expired' "
                         "AND finished_at > now() - interval '1 minute'",
                         {ids, seen});
    row.swept = static_cast<int>(sw.get_int(0, 0).value_or(0));
    row.sweep_ms = atof(std::string(sw.get(0, 2)).c_str());
    if (sw.get_int(0, 1).value_or(0) != 1) {
      printf("  the leases were expired by %s sweeps; the figure is the first one's\n",
             std::string(sw.get(0, 1)).c_str());
    }
  }

  // Clears the set-up's and the sweep's statements, so the list of slowest statements further down
  // covers the claims, results and reads.
  Must(*c, "SELECT pg_stat_statements_reset()");
  // Claims that get a task, and their results.
  std::vector<ClaimReply> claimed;
  // Stops at the first claim without a task, or at the sample or time limit. The claims are kept
  // with their leases, since the results are submitted from them next.
  row.claim = Measure(s, [&](int) {
    ClaimReply cl = Claim(http, token);
    if (cl.status != 200) return false;
    claimed.push_back(std::move(cl));
    return true;
  });
  size_t next = 0;
  // Works through the claims in order. A lease must outlast the rest of the claim phase and the
  // wait for its turn here, because a refused result ends the run; keep that in mind when raising
  // the time limit.
  row.result = Measure(s, [&](int) {
    if (next >= claimed.size()) return false;
    const ClaimReply& cl = claimed[next++];
    if (Submit(http, token, cl, cl.result) != 200) Die("result refused for task " + cl.id);
    return true;
  });
  // When the time limit cut the measurement short, the remaining claims are finished untimed, so
  // they do not stay running and come back to the queue.
  for (; next < claimed.size(); ++next) Submit(http, token, claimed[next], claimed[next].result);

  // What is left of its tasks goes, so that its claims find nothing.
  CancelLeftovers(*c, coord.port);
  http.post("/v1/workers/heartbeat", "", Bearer(token));
  // Any answer but 204 is fatal: a 200 here would mean that the worker can take tasks of the
  // backlog, and the figure would not be that of an empty claim.
  row.empty_claim = Measure(s, [&](int) {
    HttpResponse r = http.get("/v1/worker/tasks/claim", Bearer(token));
    if (r.status != 204) Die("empty claim answered " + std::to_string(r.status) + " " + r.body);
    return true;
  });

  // Reads, by random tasks of the history.
  std::vector<std::string> ids;
  {
    // Sampling by page is quick on a large table but may pick no page of a small one; then the
    // first 2,000 rows serve. The tasks created above keep the table from being empty, which
    // ids[0] and the modulo below need.
    db::Result r = Must(*c, "SELECT id::text FROM tasks TABLESAMPLE SYSTEM (1) LIMIT 2000");
    for (int i = 0; i < r.rows(); ++i) ids.emplace_back(r.get(i, 0));
    if (ids.empty()) {
      r = Must(*c, "SELECT id::text FROM tasks LIMIT 2000");
      for (int i = 0; i < r.rows(); ++i) ids.emplace_back(r.get(i, 0));
    }
    // The sample comes in page order. Shuffled, successive requests jump about the table instead
    // of reading neighbours that share a page.
    std::shuffle(ids.begin(), ids.end(), rng);
  }
  const HttpHeaders api = Bearer(kApiToken);
  // Anything but a 200 ends the run, so quick error replies cannot pass for good latencies.
  auto get = [&](const std::string& target) {
    HttpResponse r = http.get(target, api);
    if (r.status != 200) Die("GET " + target + " answered " + std::to_string(r.status));
    return true;
  };
  row.dashboard = Measure(s, [&](int) { return get("/v1/dashboard"); });
  row.status = Measure(s, [&](int i) { return get("/v1/tasks/" + ids[i % ids.size()]); });
  row.events =
      Measure(s, [&](int i) { return get("/v1/tasks/" + ids[i % ids.size()] + "/events"); });
  // The coordinator refreshes its gauges from the database on a scrape when
  // they are a second old: scrapes a little further apart pay for that each
  // time, as scrapes by a monitoring system do.
  row.metrics = Measure(
      s, [&](int) { return get("/metrics"); }, 1100ms);
  // The routes from here on are tried once, untimed. If one does not answer 200 its figures stay
  // empty and print as n/a, which lets a coordinator without that route be measured too.
  if (http.get("/v1/tasks", api).status == 200) {
    row.list = Measure(s, [&](int) { return get("/v1/tasks"); });
    row.list_failed = Measure(s, [&](int) { return get("/v1/tasks?status=failed&limit=50"); });
    // A page deep in the history: the cursor of a task a sample picked.
    std::vector<std::string> cursors;
    // Builds the coordinator's page cursor by hand: microseconds, a comma and the id, in URL-safe
    // base64 without padding. A task of 2020-01-01 00:00 UTC starts with 1577836800000000. That
    // makes 53 bytes or 72 characters, below the 76 at which PostgreSQL breaks base64 lines. If
    // the coordinator's cursor format changes, this must follow, or the request dies in `get`.
    db::Result r = Must(*c,
                        "SELECT rtrim(translate(encode(convert_to("
                        "(extract(epoch FROM created_at) * 1000000)::bigint::text || ',' || "
                        "id::text, 'UTF8'), 'base64'), '+/', '-_'), '=') FROM tasks "
                        "WHERE id = ANY($1::uuid[])",
                        {IdArray(ids)});
    for (int i = 0; i < r.rows(); ++i) cursors.emplace_back(r.get(i, 0));
    if (!cursors.empty()) {
      row.list_deep =
          Measure(s, [&](int i) { return get("/v1/tasks?cursor=" + cursors[i % cursors.size()]); });
    }
  }
  if (http.get("/v1/tasks/" + ids[0] + "/attempts", api).status == 200) {
    row.attempts =
        Measure(s, [&](int i) { return get("/v1/tasks/" + ids[i % ids.size()] + "/attempts"); });
  }
  if (http.get("/v1/workers", api).status == 200) {
    row.workers = Measure(s, [&](int) { return get("/v1/workers"); });
  }
  if (http.get("/v1/stats", api).status == 200) {
    row.stats = Measure(s, [&](int) { return get("/v1/stats?minutes=60"); });
  }

  // The coordinator's slowest statements in the claims, results and reads.
  {
    // The filters take out this program's own statements, known by their uuid[] parameters, the
    // queries on PostgreSQL's own objects, and statements that ran once. The view covers the whole
    // cluster, hence the restriction to this database.
    db::Result r = Must(*c,
                        "SELECT calls, round(mean_exec_time::numeric, 2), "
                        "left(regexp_replace(query, '\\s+', ' ', 'g'), 110) "
                        "FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database "
                        "WHERE datname = current_database()) AND calls > 1 "
                        "AND query NOT LIKE '%uuid[]%' AND query NOT LIKE '%pg\\_%' "
                        "ORDER BY mean_exec_time DESC LIMIT 5");
    for (int i = 0; i < r.rows(); ++i) {
      printf("  %s ms each (%s calls): %s\n", std::string(r.get(i, 1)).c_str(),
             std::string(r.get(i, 0)).c_str(), std::string(r.get(i, 2)).c_str());
    }
    fflush(stdout);
  }
  // Last, because it adds thousands of finished tasks of its own, which the latencies above should
  // not see. The size and the count read next do include them.
  row.drain = Drain(s, pg, db, coord, *c, &row.wal_per_task);
  row.db_bytes = Int(*c, "SELECT pg_database_size(current_database())");
  row.tasks = Int(*c, "SELECT count(*) FROM tasks");
  return row;
}

// The second table, for the operator's routes. It is printed once, after all the sizes.
void PrintOperatorTable(const std::vector<Row>& rows) {
  printf(
      "\n| stored | task list | list, failed only | list, deep page | attempts | workers | "
      "stats (60 min) |\n|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const bool queued = !r.label.empty() && r.label[0] == 'q';
    // The label can be parsed without a check: it came from ParseSize or was made by Main from
    // digits. "q100k" becomes "100,000 queued".
    std::string label =
        r.label == "0" ? "nothing"
                       : Thousands(ParseSize(r.label)->count) + (queued ? " queued" : " finished");
    printf("| %s | %s | %s | %s | %s | %s | %s |\n", label.c_str(), r.list.str().c_str(),
           r.list_failed.str().c_str(), r.list_deep.str().c_str(), r.attempts.str().c_str(),
           r.workers.str().c_str(), r.stats.str().c_str());
  }
}

// Serves for a single row after each size and for the full set at the end. Drain rates are shown
// relative to the row of the empty database, which a single-row call for another size does not
// have.
void PrintTable(const std::vector<Row>& rows) {
  printf(
      "\n| stored | empty claim | claim with a task | result | dashboard | task status | events "
      "| metrics | task list | reaper sweep | WAL per task | drain | database |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // Stays -1 when no row "0" with a measured drain is among `rows`; the drain is then shown as a
  // plain rate.
  double base = -1;
  for (const Row& r : rows) {
    if (r.label == "0" && r.drain > 0) base = r.drain;
  }
  for (const Row& r : rows) {
    char sweep[64] = "n/a", wal[32] = "n/a", drain[64] = "n/a", size[32];
    if (r.sweep_ms >= 0) snprintf(sweep, sizeof sweep, "%.0f ms / %d", r.sweep_ms, r.swept);
    if (r.wal_per_task >= 0) snprintf(wal, sizeof wal, "%.1f KB", r.wal_per_task / 1000);
    // With a base of 800 tasks/s and a drain of 600 this prints "0.75 (600/s)".
    if (r.drain > 0 && base > 0) {
      snprintf(drain, sizeof drain, "%.2f (%.0f/s)", r.drain / base, r.drain);
    } else if (r.drain > 0) {
      snprintf(drain, sizeof drain, "%.0f/s", r.drain);
    }
    snprintf(size, sizeof size, "%.2f GB", static_cast<double>(r.db_bytes) / 1e9);
    const bool queued = !r.label.empty() && r.label[0] == 'q';
    std::string label =
        r.label == "0" ? "nothing"
                       : Thousands(ParseSize(r.label)->count) + (queued ? " queued" : " finished");
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", label.c_str(),
           r.empty_claim.str().c_str(), r.claim.str().c_str(), r.result.str().c_str(),
           r.dashboard.str().c_str(), r.status.str().c_str(), r.events.str().c_str(),
           r.metrics.str().c_str(), r.list.str().c_str(), sweep, wal, drain, size);
  }
  printf(
      "\nLatencies: p50 / p99 ms of sequential requests on one kept-alive connection. "
      "Reaper sweep: one sweep's time / leases it expired. Drain: tasks/s of 64 workers "
      "relative to the empty database.\n");
  fflush(stdout);
}

// Parses the options, starts a private PostgreSQL, learns from the real coordinator what rows look
// like, then fills and measures one size after the other. Errors leave by Die and are reported in
// main.
int Main(int argc, char** argv) {
  Settings s;
  // The defaults expect the other programs next to this one. They are set before parsing, so an
  // option given on the command line replaces them.
  s.coordinator_bin = SelfDir() + "/vorn-coordinator";
  s.loadgen_bin = SelfDir() + "/vorn-loadgen";
#ifdef VORN_SCHEMA_PATH
  s.schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"The coordinator as history and backlog grow"};
  app.add_option("--coordinator-bin", s.coordinator_bin, "coordinator binary");
  app.add_option("--schema", s.schema, "its base schema script");
  app.add_option("--loadgen-bin", s.loadgen_bin, "the load generator (for the drain)");
  app.add_option("--sizes", s.sizes,
                 "stored sizes, in order: N finished tasks, or qN queued tasks the measuring "
                 "worker cannot take (k and M suffixes)");
  app.add_option("--samples", s.samples, "requests per latency figure (at most)");
  app.add_option("--seconds", s.seconds, "time limit of one latency figure");
  app.add_option("--sweep", s.sweep, "leases the timed reaper sweep expires");
  app.add_option("--drain-tasks", s.drain_tasks, "tasks of the 64-worker drain");
  app.add_option("--drain-timeout", s.drain_timeout_s, "seconds a drain may take");
  app.add_option("--fill-jobs", s.fill_jobs, "connections that fill in parallel");
  app.add_flag("--durable", s.durable, "fsync and synchronous commit on");
  // The leading "!" makes it a negative flag: giving --no-check sets `check` to false.
  app.add_flag("!--no-check", s.check, "skip comparing generated rows with real ones");
  app.add_option("--data-dir", s.data_dir,
                 "keep the cluster here and reuse what it holds (one folder per coordinator "
                 "build)");
  CLI11_PARSE(app, argc, argv);

  // Read before any server starts, so a mistyped size fails at once and not after hours of filling
  // the sizes before it.
  std::vector<Size> sizes;
  {
    std::stringstream in(s.sizes);
    std::string t;
    while (std::getline(in, t, ',')) {
      auto sz = ParseSize(t);
      if (!sz) Die("--sizes: cannot read \"" + t + "\"");
      sizes.push_back(*sz);
    }
  }

  // Declared before the coordinators and connections, so it is destroyed after them, also when an
  // error unwinds the stack.
  PostgresServer pg;
  PostgresServer::Options o;
  o.durable = s.durable;
  // Stays on even when fsync is off, so that WAL per task includes the page images a normal server
  // writes.
  o.full_page_writes = true;
  o.keep_dir = s.data_dir;
  o.settings =
      "-c max_wal_size=16GB -c maintenance_work_mem=512MB -c work_mem=64MB -c temp_buffers=256MB";
  std::string error;
  if (!pg.start(o, &error)) Die("PostgreSQL: " + error);
  printf("PostgreSQL in %s (%s, full-page writes on), coordinator %s, schema %s\n",
         pg.dir().c_str(), s.durable ? "durable" : "fsync and synchronous commit off",
         s.coordinator_bin.c_str(), s.schema.c_str());
  fflush(stdout);

  // A session in the database "postgres", since PostgreSQL cannot drop the database a session is
  // connected to.
  auto admin = Open(pg.url("postgres"));
  auto exists = [&](const std::string& db) {
    return Int(*admin, "SELECT count(*) FROM pg_database WHERE datname = $1", {db}) > 0;
  };

  // The rows a real coordinator writes, on a database of their own; its id
  // version decides the generated ones'.
  std::set<std::string> real;
  int uuid_version = 4;
  std::map<std::string, std::vector<double>> real_sizes;
  {
    // Rebuilt on every run, even in a kept cluster, so the reference rows come from the
    // coordinator binary under test and not from an earlier one.
    if (exists("scale_shapes")) Must(*admin, "DROP DATABASE scale_shapes");
    if (!pg.createDatabase("scale_shapes", s.schema, &error)) Die(error);
    Coordinator coord;
    StartCoordinator(s, pg, "scale_shapes", &coord);
    auto c = Open(pg.url("scale_shapes"));
    printf("running tasks of every outcome through the coordinator ...\n");
    fflush(stdout);
    RealSample sample = RunRealTasks(*c, coord.port);
    std::vector<std::string> all;
    for (const auto& [outcome, ids] : sample.ids) {
      // The shapes are taken per outcome to print how many each has; more than one is normal, as
      // the kinds of task differ. CheckShapes gets the union.
      std::set<std::string> shapes = Shapes(*c, ids);
      real.insert(shapes.begin(), shapes.end());
      all.insert(all.end(), ids.begin(), ids.end());
      printf("  %s: %zu shape(s)\n", outcome.c_str(), shapes.size());
    }
    uuid_version = IdVersion(*c, all);
    // Limited to succeeded tasks because these have both a payload and a result, one average per
    // kind of task.
    real_sizes = Sizes(*c, "t.status = 'succeeded'");
    printf("  task ids are UUID version %d; stored sizes, real: %s\n", uuid_version,
           SizesText(real_sizes).c_str());
    coord.process.stop();
  }

  std::vector<Row> rows;
  // Sizes of the same kind share a database that only grows, so they should be listed from small
  // to large. With "0,1M,5M" the last one adds 4 million tasks to the first million.
  for (const Size& size : sizes) {
    std::string db = size.count == 0 ? "scale_empty"
                     : size.queued   ? "scale_queued"
                                     : "scale_finished";
    printf("\n== %s\n", size.label.c_str());
    fflush(stdout);
    // The empty database is made anew each time, since the measurement itself leaves tasks in it.
    // PostgreSQL refuses to drop a database in use, so the coordinator and connections of an
    // earlier size must be closed by now.
    if (size.count == 0 && exists(db)) Must(*admin, "DROP DATABASE " + db);
    if (!exists(db)) {
      if (!pg.createDatabase(db, s.schema, &error)) Die(error);
    }
    Coordinator coord;
    StartCoordinator(s, pg, db, &coord);  // its start-up migration runs before the fill
    if (size.count > 0) {
      auto c = Open(pg.url(db));
      // Can be repeated on a kept database: tables and rows that exist are left as they are, and
      // the functions are replaced. It must come before Fill, which reads bench_fill and the
      // vectors.
      MustScript(*c, kHelpers);
      // The workers history refers to, enrolled as a worker enrols.
      if (Int(*c, "SELECT count(*) FROM pg_tables WHERE tablename = 'bench_workers'") == 0) {
        // Needs the coordinator running, as the workers are enrolled over its API. Ten of the 50
        // can use a GPU: i = 0, 5, 10 and so on.
        HttpConnection http(coord.port, 60s);
        std::vector<std::string> ids;
        for (int i = 0; i < 50; ++i) {
          std::string id;
          Enrol(http, "history-" + std::to_string(i),
                i % 5 == 0 ? R"("cpu","gpu","sha256_batch","vector_add_f32")"
                           : R"("cpu","sha256_batch","vector_add_f32")",
                &id);
          ids.push_back(id);
        }
        // A single row holding all the ids as one array, so the fill scripts find the worker of
        // task i by position: task 0 gets ids[1], task 49 ids[50], and task 50 ids[1] again.
        Must(*c, "CREATE TABLE bench_workers AS SELECT $1::uuid[] AS ids", {IdArray(ids)});
      }
      Fill(s, pg, db, size.queued, size.count, uuid_version);
      if (s.check) CheckShapes(*c, real, real_sizes, size.queued);
    }
    Size measured = size;
    if (size.count > 0) {
      // A kept cluster does not shrink: the row says what it holds.
      auto c = Open(pg.url(db));
      const long long held = Int(*c, "SELECT done FROM bench_fill WHERE what = $1",
                                 {std::string(size.queued ? "queued" : "finished")});
      // After a run with 5M, asking for 1M on the same cluster measures 5 million tasks. The row
      // is relabelled "5000000" and printed as "5,000,000 finished".
      if (held > size.count) {
        printf("  this database holds %s generated tasks, more than asked for\n",
               Thousands(held).c_str());
        measured.count = held;
        measured.label = (size.queued ? "q" : "") + std::to_string(held);
      }
    }
    rows.push_back(MeasureSize(s, pg, db, measured, coord));
    coord.process.stop();
    // The row is printed as soon as it is measured, so a failure in a later size does not cost the
    // figures already taken. The complete tables follow at the end.
    PrintTable({rows.back()});
  }
  PrintTable(rows);
  PrintOperatorTable(rows);
  return 0;
}

}  // namespace
}  // namespace vorn::bench

// Turns an error thrown by Die or by a library into a message and exit code 1. By then the stack
// of Main has been unwound.
int main(int argc, char** argv) {
  try {
    return vorn::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    // Pushes the buffered progress lines out first, so the error appears after the step it belongs
    // to when both streams go to one place.
    fflush(stdout);
    fprintf(stderr, "vorn-scale: %s\n", e.what());
    return 1;
  }
}
