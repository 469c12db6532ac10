// vorn-loadgen: drives a real coordinator and PostgreSQL with N simulated
// workers. Each run enrols N workers, submits M tasks (small sha256_batch
// chains and vector additions) while the workers heartbeat, claim, compute
// and submit correct results, then checks in the database that every task
// ended "succeeded" exactly once. Reports end-to-end tasks per second, claim
// and result latencies, the coordinator's peak RSS, its database round trips
// per task and where the time went.
//
//   vorn-loadgen                       # private PostgreSQL + Redis + coordinator, N = 1,8,64,256
//   vorn-loadgen --workers 64 --tasks 5000 --durable
//   vorn-loadgen --url http://127.0.0.1:8080 --api-token A --enrollment-token E
//                --database-url postgresql://... --pid 1234   # an already running coordinator
#include <CLI/CLI.hpp>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

#include "db/pool.h"
#include "services.h"
#include "vorn/host_port.h"
#include "vorn/json.h"
#include "vorn/sha256.h"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Filled once by Main from the command line and then only read by the runs and their threads. In
// private mode Main sets the two tokens itself.
struct Settings {
  std::vector<int> workers{1, 8, 64, 256};
  int tasks = 2000;
  int vector_percent = 20;
  int sha_iterations = 1000;
  int vector_length = 256;
  int submitters = 4;
  int idle_ms = 2000;  // the worker agent's own wait after an empty claim
  bool preload = false;
  int heartbeat_s = 20;
  int timeout_s = 600;
  bool durable = false;
  int autovacuum_naptime_s = 0;
  bool redis = true;
  std::string coordinator_bin;
  std::string schema;
  // Target mode: an already running coordinator.
  std::string url, api_token, enrollment_token, database_url;
  int pid = 0;
};

// Latency samples in microseconds; merged from every thread at the end.
struct Samples {
  std::vector<int64_t> us;
  // Stored in whole microseconds; pct divides by 1000, so callers get milliseconds.
  void add(Clock::duration d) {
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  void merge(const Samples& o) { us.insert(us.end(), o.us.begin(), o.us.end()); }
  // Sorts the samples in place and picks one by rank, without interpolation. With 200 samples,
  // 0.50 gives index 100 and 0.99 gives index 198; the clamp keeps 1.0 inside the vector. With no
  // samples the answer is 0, which in the report looks the same as a very fast reply.
  double pct(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    size_t i = std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())));
    return static_cast<double>(us[i]) / 1000.0;
  }
};

// The defaults describe a run that measured nothing: Run returns early after a failed enrolment,
// and the result then still says unverified, with negative values for the unknown figures.
struct RunResult {
  int workers = 0;
  double seconds = 0;
  double tasks_per_s = 0;
  double preload_per_s = 0;               // task submissions per second before the workers start
  double claim_p50 = 0, claim_p99 = 0;    // claims that returned a task
  double empty_p50 = 0, empty_p99 = 0;    // claims answered 204
  double result_p50 = 0, result_p99 = 0;  // result submissions
  double create_p50 = 0, create_p99 = 0;  // task submissions
  long long empty_claims = 0, errors = 0;
  long long peak_rss = -1;
  // CPU seconds spent between the end of enrolment and the joins of the worker threads. With
  // --preload they include the submission phase, which the seconds above leave out.
  double coord_cpu = 0, pg_cpu = 0, gen_cpu = 0;
  // The coordinator's database round trips per task (segments it sent to
  // PostgreSQL): while the tasks were submitted (--preload only), and while
  // the workers claimed and submitted results; negative when unknown.
  double trips_create = -1, trips_work = -1;
  long long heartbeats = 0;
  bool verified = false;
  std::string verify_note;
  std::vector<std::pair<std::string, long>> waits;  // backend states sampled
  std::vector<std::string> statements;              // costliest statements, one line each
};

HttpHeaders Auth(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The coordinator's address in a base URL "http://host:port"; false when the
// URL is not of that form.
bool HostAndPort(const std::string& url, std::string* host, int* port) {
  constexpr std::string_view kScheme = "http://";
  std::string_view rest(url);
  if (!rest.starts_with(kScheme)) return false;
  rest.remove_prefix(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view h, p;
  if (split_host_port(rest, &h, &p) != HostPortError::kNone) return false;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *port);
  // The number must use up the whole port text and lie in 1 to 65535, so "80x" and "70000" are
  // both refused. The host is written only on success, but the port may already have been changed
  // when this returns false.
  if (ec != std::errc() || end != p.data() + p.size() || *port < 1 || *port > 65535) return false;
  *host = h;
  return true;
}

// Without a precision, to_chars writes the shortest text that reads back as the same float, so the
// JSON carries the exact operand.
std::string Num(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// Builds the JSON body of one task. The generator decides the kind: a draw of 0 to 99 below
// vector_percent makes a vector task, so 20 gives about one in five, 0 none and 100 nothing else.
std::string TaskBody(int i, const Settings& s, std::mt19937& rng) {
  if (static_cast<int>(rng() % 100) < s.vector_percent) {
    std::string a, b;
    for (int k = 0; k < s.vector_length; ++k) {
      // The operands are multiples of 1/8 from -125 to 125. Floats hold these and their sums
      // exactly, so rounding cannot make two correct additions differ.
      a += (k ? "," : "") + Num(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 8.0f);
      b += (k ? "," : "") + Num(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 8.0f);
    }
    return R"({"kind":"vector_add_f32","required_device":"either","payload":{"a":[)" + a +
           "],\"b\":[" + b + "]}}";
  }
  // The task index is part of the input, so no two hash tasks of a run have the same input,
  // whichever submitter sends them.
  return R"({"kind":"sha256_batch","payload":{"input":"load-)" + std::to_string(i) + "-" +
         std::to_string(rng()) + R"(","iterations":)" + std::to_string(s.sha_iterations) + "}}";
}

// State of one run, shared by its worker and submitter threads. The atomics are used while the
// threads run; the samples, id collections and first error are changed under the mutex. Run reads
// these without the lock, which is allowed only because it has joined the threads by then. The
// settings pointer is borrowed and must outlive the run.
struct Shared {
  const Settings* s = nullptr;
  std::string host;
  int port = 0;
  std::atomic<int> verified{0};
  std::atomic<bool> done{false};
  std::atomic<long long> errors{0};
  std::atomic<long long> heartbeats{0};
  std::mutex mu;
  Samples claims, empties, results, creates;
  long long empty_claims = 0;
  std::unordered_set<std::string> succeeded;  // task ids answered 200 "verified"
  long long duplicate_successes = 0;
  std::vector<std::string> created;
  std::string first_error;
  // Counts every failure but keeps only the first message, which Run adds to its note. It takes
  // the mutex itself, so a caller must not already hold it.
  void error(const std::string& what) {
    errors.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu);
    if (first_error.empty()) first_error = what;
  }
};

// One simulated worker: it heartbeats when due, claims a task, computes the result and submits it,
// until the shared flag ends the run. Samples and ids stay in local variables and are merged once
// at the end, so the threads do not contend for the mutex while latencies are being measured.
void WorkerLoop(Shared& sh, const std::string& token, int total) {
  HttpConnection http(sh.host, sh.port, 60s);
  const HttpHeaders auth = Auth(token);
  Samples claims, empties, results;
  long long empty = 0;
  std::vector<std::string> mine;
  Clock::time_point last_heartbeat = Clock::now();
  while (!sh.done.load(std::memory_order_relaxed)) {
    // The heartbeat is checked only between claims, so a long computation or an idle pause can
    // delay it beyond the interval. The first falls due one full interval after the thread starts.
    if (Clock::now() - last_heartbeat > std::chrono::seconds(sh.s->heartbeat_s)) {
      HttpResponse hb = http.post("/v1/workers/heartbeat", "", auth);
      sh.heartbeats.fetch_add(1);
      if (hb.status != 200) sh.error("heartbeat " + std::to_string(hb.status) + " " + hb.body);
      last_heartbeat = Clock::now();
    }
    auto t0 = Clock::now();
    HttpResponse claim = http.get("/v1/worker/tasks/claim", auth);
    auto t1 = Clock::now();
    // An empty queue is a normal answer and not an error. Its latency goes into a separate set, so
    // that it does not pull down the percentiles of claims that returned a task.
    if (claim.status == 204) {
      empties.add(t1 - t0);
      ++empty;
      std::this_thread::sleep_for(std::chrono::milliseconds(sh.s->idle_ms));
      continue;
    }
    if (claim.status != 200) {
      sh.error("claim " + std::to_string(claim.status) + " " + claim.body);
      // A short pause, so that a coordinator that keeps failing is not flooded with claims.
      std::this_thread::sleep_for(100ms);
      continue;
    }
    claims.add(t1 - t0);
    json::Document doc;
    if (!doc.Parse(claim.body).ok()) {
      sh.error("claim body: " + claim.body);
      continue;
    }
    std::string id(doc.root().find("task_id")->string_value());
    std::string lease(doc.root().find("lease_token")->string_value());
    std::string result = CorrectResult(doc.root());
    if (result.empty()) {
      sh.error("cannot compute task " + id);
      continue;
    }
    std::string body = R"({"lease_token":")" + lease + R"(","result":)" + result + "}";
    // The clock starts after the result has been computed and the body built, so this latency
    // covers only the submission. Refused submissions are sampled too.
    auto t2 = Clock::now();
    HttpResponse r = http.post("/v1/worker/tasks/" + id + "/result", body, auth);
    results.add(Clock::now() - t2);
    if (r.status != 200) {
      sh.error("result " + std::to_string(r.status) + " " + r.body);
      continue;
    }
    mine.push_back(id);
    // fetch_add returns the old value, hence the + 1: with 2000 tasks, the worker that sees 1999
    // ends the run. A task accepted twice would also count twice here; the merge below detects
    // that.
    if (sh.verified.fetch_add(1) + 1 >= total) sh.done.store(true);
  }
  std::lock_guard<std::mutex> lock(sh.mu);
  sh.claims.merge(claims);
  sh.empties.merge(empties);
  sh.results.merge(results);
  sh.empty_claims += empty;
  for (std::string& id : mine) {
    // insert reports false for an id that is already present, so a task accepted twice is noticed
    // whether one worker or two submitted it.
    if (!sh.succeeded.insert(std::move(id)).second) ++sh.duplicate_successes;
  }
}

// Submits the tasks of the half-open range from..to on one connection. Each submitter gets its own
// generator, seeded from the start of its range, so the same settings produce the same bodies
// again.
void SubmitLoop(Shared& sh, int from, int to) {
  HttpConnection http(sh.host, sh.port, 60s);
  const HttpHeaders auth = Auth(sh.s->api_token);
  std::mt19937 rng(static_cast<unsigned>(from) * 7919u + 17u);
  Samples creates;
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) {
    std::string body = TaskBody(i, *sh.s, rng);
    auto t0 = Clock::now();
    HttpResponse r = http.post("/v1/tasks", body, auth);
    creates.add(Clock::now() - t0);
    json::Document doc;
    // The order matters: the reply is parsed only after a 201, and searched for the id only once
    // it has parsed.
    if (r.status != 201 || !doc.Parse(r.body).ok() || !doc.root().find("task_id")) {
      sh.error("create " + std::to_string(r.status) + " " + r.body);
      sh.done.store(true);  // the total can no longer be reached
      break;
    }
    ids.emplace_back(doc.root().find("task_id")->string_value());
  }
  // Also reached after a failed creation, so the ids obtained before it are still recorded.
  std::lock_guard<std::mutex> lock(sh.mu);
  sh.creates.merge(creates);
  sh.created.insert(sh.created.end(), ids.begin(), ids.end());
}

// Samples what the coordinator's database sessions are doing: a session that
// waits on a lock, one that runs, one that sits inside a transaction waiting
// for the coordinator (verification, the HTTP reply), or one that is idle.
void WaitSampler(const std::string& url, std::atomic<bool>& stop,
                 std::map<std::string, long>& counts) {
  // Opens its own session, which the query leaves out by its backend pid. Without a connection the
  // counts stay empty and the report omits the line. The map belongs to this thread until Run has
  // joined it.
  db::Status st;
  auto conn = db::Connection::Open(url, &st);
  if (!conn) return;
  while (!stop.load()) {
    // A null wait event makes the concatenation null, and coalesce then labels the session "on
    // CPU". Lock waits also carry the first 32 characters of their query, to show which statement
    // is blocked. Sessions in state "idle" are excluded, but "idle in transaction" is a different
    // state and is counted.
    db::Result r = conn->exec_sql(
        "SELECT state || coalesce(' / ' || wait_event_type || ':' || wait_event, ' / on CPU') || "
        "CASE WHEN wait_event_type = 'Lock' THEN ' in \"' || left(query, 32) || '\"' ELSE '' END, "
        "count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
        "AND datname = current_database() AND pid <> pg_backend_pid() "
        "AND state <> 'idle' GROUP BY 1");
    if (r.ok()) {
      // Each session adds one per sample, so the totals are shares of observed session time and
      // not numbers of events.
      for (int i = 0; i < r.rows(); ++i) counts[std::string(r.get(i, 0))] += *r.get_int(i, 1);
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Every created task succeeded, with exactly one "succeeded" event and one
// succeeded attempt.
bool Verify(const std::string& url, const std::vector<std::string>& ids, std::string* note) {
  db::Status st;
  auto conn = db::Connection::Open(url, &st);
  if (!conn) {
    *note = st.message();
    return false;
  }
  // Builds a PostgreSQL array literal such as {id1,id2}, passed as a single parameter however many
  // tasks there are. With no ids it is {}, which matches no rows.
  std::string array = "{";
  for (size_t i = 0; i < ids.size(); ++i) array += (i ? "," : "") + ids[i];
  array += "}";
  // The events are counted in total and by distinct task because either count alone can mislead:
  // for 3 tasks, 3 events over 2 distinct tasks mean that one succeeded twice and another never.
  db::Result r = conn->exec_sql(
      "SELECT (SELECT count(*) FROM tasks WHERE id = ANY($1::uuid[]) AND status = 'succeeded'), "
      "(SELECT count(*) FROM task_events WHERE task_id = ANY($1::uuid[]) "
      " AND event_type = 'succeeded'), "
      "(SELECT count(DISTINCT task_id) FROM task_events WHERE task_id = ANY($1::uuid[]) "
      " AND event_type = 'succeeded'), "
      "(SELECT count(*) FROM task_attempts WHERE task_id = ANY($1::uuid[]) "
      " AND status = 'succeeded'), "
      "(SELECT sessions FROM pg_stat_database WHERE datname = current_database())",
      {array});
  if (!r.ok()) {
    *note = r.error();
    return false;
  }
  const long long n = static_cast<long long>(ids.size());
  char buf[300];
  snprintf(buf, sizeof buf,
           "tasks succeeded %lld/%lld, succeeded events %lld (distinct %lld), "
           "succeeded attempts %lld; database sessions opened so far %lld",
           static_cast<long long>(*r.get_int(0, 0)), n, static_cast<long long>(*r.get_int(0, 1)),
           static_cast<long long>(*r.get_int(0, 2)), static_cast<long long>(*r.get_int(0, 3)),
           static_cast<long long>(r.get_int(0, 4).value_or(-1)));
  *note = buf;
  // All four counts must equal the number of created tasks. The session count is only information
  // for the note and does not affect the outcome.
  return *r.get_int(0, 0) == n && *r.get_int(0, 1) == n && *r.get_int(0, 2) == n &&
         *r.get_int(0, 3) == n;
}

// The statements that took the most database time during the run (needs
// pg_stat_statements, which the private cluster loads).
std::vector<std::string> TopStatements(const std::string& url) {
  std::vector<std::string> out;
  db::Status st;
  auto conn = db::Connection::Open(url, &st);
  if (!conn) return out;
  db::Result r = conn->exec_sql(
      "SELECT calls, round(total_exec_time::numeric, 1), round(mean_exec_time::numeric, 3), "
      "left(regexp_replace(query, '\\s+', ' ', 'g'), 90) FROM pg_stat_statements "
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "ORDER BY total_exec_time DESC LIMIT 8");
  for (int i = 0; r.ok() && i < r.rows(); ++i) {
    out.push_back(std::string(r.get(i, 0)) + " calls, " + std::string(r.get(i, 1)) + " ms (" +
                  std::string(r.get(i, 2)) + " ms each): " + std::string(r.get(i, 3)));
  }
  return out;
}

// Makes the later ranking cover this run only. Called without arguments, the reset clears the
// statistics of every database on the server. A failure is ignored, since the ranking is optional.
void ResetStatements(const std::string& url) {
  db::Status st;
  if (auto conn = db::Connection::Open(url, &st))
    conn->exec_sql("SELECT pg_stat_statements_reset()");
}

// User plus system time of all threads of this process, so it includes computing the task results
// as well as the HTTP work.
double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One run against a coordinator at host:port; `coord_pid`/`pg_pid` may be 0.
RunResult Run(const Settings& s, int n, const std::string& host, int port,
              const std::string& db_url, pid_t coord_pid, pid_t pg_pid, int pg_port) {
  RunResult out;
  out.workers = n;
  Shared sh;
  sh.s = &s;
  sh.host = host;
  sh.port = port;

  // Enrolment, before the clock starts.
  std::vector<std::string> tokens;
  {
    HttpConnection http(host, port, 60s);
    for (int i = 0; i < n; ++i) {
      HttpResponse r = http.post("/v1/workers/register",
                                 R"({"name":"load-)" + std::to_string(i) +
                                     R"(","capabilities":["cpu","sha256_batch","vector_add_f32"],)"
                                     R"("cpu_cores":4,"memory_bytes":8589934592})",
                                 {{"X-Enrollment-Token", s.enrollment_token}});
      json::Document doc;
      // No thread has been started yet, so returning here leaves nothing to join.
      if (r.status != 201 || !doc.Parse(r.body).ok()) {
        out.verify_note = "enrolment failed: " + std::to_string(r.status) + " " + r.body;
        return out;
      }
      tokens.emplace_back(doc.root().find("token")->string_value());
    }
  }

  std::atomic<bool> stop_sampler{false};
  std::map<std::string, long> waits;
  std::thread sampler;
  if (!db_url.empty()) {
    sampler = std::thread(WaitSampler, db_url, std::ref(stop_sampler), std::ref(waits));
  }
  // Done after enrolment, so the registration statements do not appear in the ranking.
  if (!db_url.empty()) ResetStatements(db_url);
  // Baselines for the CPU figures, which are reported as differences; otherwise earlier work of
  // these processes would be charged to this run.
  const double coord_cpu0 = coord_pid ? CpuSeconds(coord_pid) : 0;
  const double pg_cpu0 = pg_pid ? CpuSeconds(pg_pid, true) : 0;
  const double gen_cpu0 = OwnCpuSeconds();
  // Needs both the coordinator's pid and the PostgreSQL port. In target mode Main passes port 0,
  // so the round trips remain unknown.
  auto segments = [&]() -> std::optional<SegmentCounts> {
    if (!coord_pid || !pg_port) return std::nullopt;
    return SegmentsSentTo(coord_pid, pg_port);
  };
  const auto seg0 = segments();
  // Without --preload there is no separate submission phase. The work phase then starts at the
  // first reading, and its round trips include creating the tasks.
  auto seg1 = seg0;

  std::vector<std::thread> threads;
  auto startSubmitters = [&] {
    // Rounds up, so that no task is left over: 10 tasks for 4 submitters give 3 each, as 0-3, 3-6,
    // 6-9 and 9-10. With 3 tasks the fourth range would be empty and gets no thread.
    const int per = (s.tasks + s.submitters - 1) / s.submitters;
    for (int k = 0; k < s.submitters; ++k) {
      int from = k * per, to = std::min(s.tasks, from + per);
      if (from < to) threads.emplace_back(SubmitLoop, std::ref(sh), from, to);
    }
  };
  if (s.preload) {
    // All tasks queued first; the clock then measures only the workers.
    const auto t0 = Clock::now();
    startSubmitters();
    for (std::thread& t : threads) t.join();
    // The vector is used again for the workers. The finished threads have to be joined before
    // this, since destroying a joinable thread terminates the program.
    threads.clear();
    out.preload_per_s = s.tasks / std::chrono::duration<double>(Clock::now() - t0).count();
    // Separates the round trips of creating the tasks from those of claiming and submitting.
    seg1 = segments();
  }
  const auto start = Clock::now();
  for (const std::string& t : tokens) threads.emplace_back(WorkerLoop, std::ref(sh), t, s.tasks);
  if (!s.preload) startSubmitters();
  // The watchdog: a run that cannot finish ends at the time limit.
  while (!sh.done.load() && Clock::now() - start < std::chrono::seconds(s.timeout_s)) {
    std::this_thread::sleep_for(5ms);
  }
  // Taken before the joins, because a worker may still be in its idle pause (2 s by default) and
  // that wait must not lower the throughput. Polling adds about 5 ms at most to a normal run.
  const auto end = Clock::now();
  // Needed after a timeout, where nothing else has told the workers to stop; without it the joins
  // could wait forever.
  sh.done.store(true);
  for (std::thread& t : threads) t.join();
  // Read after the joins, so requests that were still in flight are complete and counted.
  const auto seg2 = segments();

  out.coord_cpu = coord_pid ? CpuSeconds(coord_pid) - coord_cpu0 : 0;
  out.pg_cpu = pg_pid ? CpuSeconds(pg_pid, true) - pg_cpu0 : 0;
  out.gen_cpu = OwnCpuSeconds() - gen_cpu0;
  stop_sampler.store(true);
  // From here on the map of waits has no writer and can be read without a lock.
  if (sampler.joinable()) sampler.join();
  out.peak_rss = coord_pid ? PeakRssBytes(coord_pid) : -1;
  // Read before Verify runs, so the verification queries do not show up among the run's
  // statements.
  if (!db_url.empty()) out.statements = TopStatements(db_url);

  out.seconds = std::chrono::duration<double>(end - start).count();
  out.tasks_per_s = sh.verified.load() / out.seconds;
  out.claim_p50 = sh.claims.pct(0.50);
  out.claim_p99 = sh.claims.pct(0.99);
  out.empty_p50 = sh.empties.pct(0.50);
  out.empty_p99 = sh.empties.pct(0.99);
  out.result_p50 = sh.results.pct(0.50);
  out.result_p99 = sh.results.pct(0.99);
  out.create_p50 = sh.creates.pct(0.50);
  out.create_p99 = sh.creates.pct(0.99);
  out.empty_claims = sh.empty_claims;
  out.heartbeats = sh.heartbeats.load();
  // All three readings must exist, and a run with zero tasks has no value per task. Heartbeats and
  // empty claims are part of the work phase, so a longer run with idle workers raises its figure.
  if (seg0 && seg1 && seg2 && s.tasks > 0) {
    if (s.preload)
      out.trips_create = static_cast<double>(SegmentsSentBetween(*seg0, *seg1)) / s.tasks;
    out.trips_work = static_cast<double>(SegmentsSentBetween(*seg1, *seg2)) / s.tasks;
  }
  out.errors = sh.errors.load();
  out.waits.assign(waits.begin(), waits.end());
  std::sort(out.waits.begin(), out.waits.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });

  // The counter alone is not enough: if one of 2000 tasks were accepted twice and another never,
  // it would still read 2000, but the set would hold 1999 ids and one duplicate would be recorded.
  bool client_ok = sh.verified.load() == s.tasks && sh.duplicate_successes == 0 &&
                   static_cast<int>(sh.succeeded.size()) == s.tasks &&
                   static_cast<int>(sh.created.size()) == s.tasks;
  std::string note;
  // Runs even when the client's own counts are wrong, so the note shows the database's view as
  // well. Without a database URL the client's counts decide alone.
  bool db_ok = db_url.empty() || Verify(db_url, sh.created, &note);
  out.verified = client_ok && db_ok;
  out.verify_note = "client: " + std::to_string(sh.verified.load()) + " verified, " +
                    std::to_string(sh.duplicate_successes) +
                    " duplicates; db: " + (db_url.empty() ? "not checked" : note);
  if (!sh.first_error.empty()) out.verify_note += "; first error: " + sh.first_error;
  return out;
}

// Prints the details of one run as soon as it ends; Main prints the summary table after the last
// one. Figures that are unknown or were not sampled are left out where a condition below tests for
// them.
void Print(const RunResult& r) {
  printf(
      "N=%-4d %6.2f s  %8.1f tasks/s  claim p50 %.2f ms p99 %.2f ms  (204: p50 %.2f p99 %.2f, "
      "%lld)  result p50 %.2f p99 %.2f ms  create p50 %.2f p99 %.2f ms  peak RSS %.1f MiB  "
      "CPU s: coordinator %.1f postgres %.1f loadgen %.1f  errors %lld  %s\n",
      r.workers, r.seconds, r.tasks_per_s, r.claim_p50, r.claim_p99, r.empty_p50, r.empty_p99,
      r.empty_claims, r.result_p50, r.result_p99, r.create_p50, r.create_p99,
      r.peak_rss / 1048576.0, r.coord_cpu, r.pg_cpu, r.gen_cpu, r.errors,
      r.verified ? "OK" : "NOT VERIFIED");
  if (r.preload_per_s > 0) printf("       preload: %.1f task submissions/s\n", r.preload_per_s);
  if (r.trips_work >= 0) {
    printf("       database round trips per task: ");
    // A negative value means that creation was not measured separately, so the single figure then
    // covers all three steps.
    if (r.trips_create >= 0) {
      printf("%.2f creating, %.2f claiming and submitting (%.2f in all)", r.trips_create,
             r.trips_work, r.trips_create + r.trips_work);
    } else {
      printf("%.2f creating, claiming and submitting", r.trips_work);
    }
    printf("; %lld heartbeats among them\n", r.heartbeats);
  }
  printf("       %s\n", r.verify_note.c_str());
  long total = 0;
  for (const auto& w : r.waits) total += w.second;
  // Also protects the division below when nothing was sampled.
  if (total > 0) {
    printf("       database sessions (non-idle samples):");
    // The list is sorted by descending count, so these are the eight most frequent states. The
    // percentages still refer to all samples: 30 of 120 prints as 25%.
    for (size_t i = 0; i < r.waits.size() && i < 8; ++i) {
      printf(" %s %.0f%%;", r.waits[i].first.c_str(), 100.0 * r.waits[i].second / total);
    }
    printf("\n");
  }
  for (const std::string& line : r.statements) printf("       %s\n", line.c_str());
  // Shows each run at once even when the output goes to a pipe or file, where stdout is fully
  // buffered.
  fflush(stdout);
}

// Runs the load once per worker count, against either a running coordinator or private services
// started here. Returns 2 for bad target arguments, 1 when a service fails to start or a run is
// not verified, and 0 when every run passed.
int Main(int argc, char** argv) {
  Settings s;
  s.coordinator_bin = SelfDir() + "/vorn-coordinator";
#ifdef VORN_SCHEMA_PATH
  s.schema = VORN_SCHEMA_PATH;
#endif
  CLI::App app{"Load generator for the VORN coordinator"};
  app.add_option("--workers", s.workers, "simulated worker counts, one run each")->delimiter(',');
  app.add_option("--tasks", s.tasks, "tasks per run");
  app.add_option("--vector-percent", s.vector_percent, "share of vector_add_f32 tasks (0-100)");
  app.add_option("--sha-iterations", s.sha_iterations, "iterations of each sha256_batch task");
  app.add_option("--vector-length", s.vector_length, "elements of each vector task");
  app.add_option("--submitters", s.submitters, "threads submitting tasks");
  app.add_option("--idle-ms", s.idle_ms, "worker pause after an empty claim (the agent's: 2000)");
  app.add_flag("--preload", s.preload,
               "submit every task before the workers start; time only the workers");
  app.add_option("--heartbeat-s", s.heartbeat_s, "seconds between a worker's heartbeats");
  app.add_option("--timeout-s", s.timeout_s, "time limit of one run");
  app.add_flag("--durable", s.durable, "private PostgreSQL with fsync and synchronous commit on");
  app.add_option("--autovacuum-naptime", s.autovacuum_naptime_s,
                 "private PostgreSQL: seconds between autovacuum runs (default: the server's)");
  // The leading "!" makes this a negative flag for CLI11: giving it sets the field to false, and
  // leaving it out keeps the default of true.
  app.add_flag("!--no-redis", s.redis, "run the private coordinator without Redis");
  app.add_option("--coordinator-bin", s.coordinator_bin, "coordinator binary");
  app.add_option("--schema", s.schema, "base schema script");
  app.add_option("--url", s.url, "target a running coordinator at this base URL");
  app.add_option("--api-token", s.api_token, "target mode: its API token");
  app.add_option("--enrollment-token", s.enrollment_token, "target mode: its enrollment token");
  app.add_option("--database-url", s.database_url, "target mode: its database, for verification");
  app.add_option("--pid", s.pid, "target mode: its process id, for the peak RSS");
  CLI11_PARSE(app, argc, argv);

  std::vector<RunResult> results;
  if (!s.url.empty()) {
    if (s.api_token.empty() || s.enrollment_token.empty()) {
      fprintf(stderr, "--url needs --api-token and --enrollment-token\n");
      return 2;
    }
    std::string host;
    int port = 0;
    if (!HostAndPort(s.url, &host, &port)) {
      fprintf(stderr, "--url: expected http://host:port, got %s\n", s.url.c_str());
      return 2;
    }
    for (int n : s.workers) {
      // The PostgreSQL pid and port are passed as 0, so this mode reports no server CPU time and
      // no round trips. All worker counts share the one coordinator and database.
      results.push_back(Run(s, n, host, port, s.database_url, s.pid, 0, 0));
      Print(results.back());
    }
  } else {
    // Replaces any tokens given on the command line; the same values go into the coordinator's
    // environment below.
    s.api_token = "loadgen-api-token";
    s.enrollment_token = "loadgen-enrollment-token";
    // Declared before Redis and the coordinators, so it is destroyed last. Its directory also
    // holds their log files.
    PostgresServer pg;
    std::string error;
    PostgresServer::Options pg_options;
    pg_options.durable = s.durable;
    pg_options.autovacuum_naptime_s = s.autovacuum_naptime_s;
    if (!pg.start(pg_options, &error)) {
      fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
      return 1;
    }
    std::optional<RedisServer> redis;
    RedisServer::Options redis_options;
    redis_options.log = pg.dir() + "/redis.log";
    // Redis is constructed only when it is wanted. Otherwise the optional stays empty, and the
    // coordinator below gets no REDIS_ADDR.
    if (s.redis && !redis.emplace(redis_options).ok()) {
      fprintf(stderr, "Redis: redis-server did not start or answer\n");
      return 1;
    }
    printf(
        "PostgreSQL %s (%s, autovacuum naptime %s), Redis %s, %d tasks per run (%d%% "
        "vector_add_f32 of %d elements, "
        "sha256_batch of %d iterations)\n",
        pg.url("").c_str(), s.durable ? "durable" : "fsync off",
        s.autovacuum_naptime_s ? (std::to_string(s.autovacuum_naptime_s) + " s").c_str()
                               : "default",
        s.redis ? "on" : "off", s.tasks, s.vector_percent, s.vector_length, s.sha_iterations);
    // Every worker count gets a new database and a new coordinator process, so neither leftover
    // tasks nor the memory peak of an earlier run affects the next.
    for (int n : s.workers) {
      const std::string name =
          "loadgen_" + std::to_string(n) + "_" + std::to_string(results.size());
      if (!pg.createDatabase(name, s.schema, &error)) {
        fprintf(stderr, "database: %s\n", error.c_str());
        return 1;
      }
      const int port = FreePort();
      std::map<std::string, std::string> env{{"DATABASE_URL", pg.url(name)},
                                             {"VORN_API_TOKEN", s.api_token},
                                             {"VORN_ENROLLMENT_TOKEN", s.enrollment_token},
                                             {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
      if (redis) env["REDIS_ADDR"] = redis->addr();
      CoordinatorProcess coordinator;
      const std::string log = pg.dir() + "/coordinator-" + std::to_string(n) + ".log";
      if (!coordinator.start(s.coordinator_bin, env, port, log, &error)) {
        fprintf(stderr, "coordinator: %s\n", error.c_str());
        return 1;
      }
      results.push_back(
          Run(s, n, "127.0.0.1", port, pg.url(name), coordinator.pid(), pg.pid(), pg.port()));
      Print(results.back());
      // Only after Run, which still reads the process's CPU time and memory at its end.
      coordinator.stop();
    }
  }

  printf(
      "\n| workers | tasks/s | claim p50 ms | claim p99 ms | result p50 ms | result p99 ms "
      "| coordinator peak RSS MiB | database round trips per task | verified |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  bool all = true;
  for (const RunResult& r : results) {
    char trips[32] = "n/a";
    if (r.trips_work >= 0) {
      // An unmeasured creation figure is -1 and must not be subtracted: 5.20 for the work phase
      // stays 5.20. With --preload the two phases are added, so the column is comparable in both
      // modes.
      snprintf(trips, sizeof trips, "%.2f", r.trips_work + std::max(0.0, r.trips_create));
    }
    printf("| %d | %.0f | %.2f | %.2f | %.2f | %.2f | %.1f | %s | %s |\n", r.workers, r.tasks_per_s,
           r.claim_p50, r.claim_p99, r.result_p50, r.result_p99, r.peak_rss / 1048576.0, trips,
           r.verified ? "yes" : "NO");
    // One unverified run makes the whole program fail, but the table is still printed to the end.
    all = all && r.verified;
  }
  return all ? 0 : 1;
}

}  // namespace
}  // namespace vorn::bench

int main(int argc, char** argv) {
  return vorn::bench::Main(argc, argv);
}
