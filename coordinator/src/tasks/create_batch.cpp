// createMany: many new tasks in one transaction, each as create() would
// store or refuse it.
#include <map>
#include <set>
#include <unordered_map>

#include "api/metrics.h"
#include "db/sql_text.h"
#include "tasks/announce.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"
#include "vorn/json_writer.h"

namespace vorn::coordinator::tasks {

namespace {

// Which of the targets ($1, a uuid[]) are enrolled workers. Workers are never
// deleted, so the answer holds for the insert that follows.
constexpr db::Statement kKnownTargets{"batch_known_targets",
                                      "SELECT id::text FROM workers WHERE id = ANY($1::uuid[])"};

// $1 the rows as one JSON array, $2 the event type. One multi-row insert
// with the "created" events in the same statement; the per-statement
// triggers keep the counts. Keys are unique within $1, so a row only skips
// for a key stored before. Rows go in in key order, so that two batches
// waiting for each other's keys cannot deadlock.
constexpr db::Statement kInsertTasks{
    "insert_task_batch",
    "WITH ins AS ("
    "INSERT INTO tasks (id, task_type, required_device, payload, payload_hash, priority, "
    "max_attempts, target_worker_id, idempotency_key) "
    "SELECT id, task_type, required_device, payload, payload_hash, priority, max_attempts, "
    "target_worker_id, idempotency_key FROM jsonb_to_recordset($1::jsonb) AS x(id uuid, "
    "task_type text, required_device text, payload jsonb, payload_hash text, priority integer, "
    "max_attempts integer, target_worker_id uuid, idempotency_key text) "
    "ORDER BY idempotency_key ON CONFLICT (idempotency_key) DO NOTHING RETURNING id), "
    "ev AS (INSERT INTO task_events (task_id, event_type, event_data) "
    "SELECT id, $2, jsonb_build_object('source', 'api') FROM ins) "
    "SELECT id::text FROM ins"};

// The tasks that own the batch's keys ($1, a text[]), stored before or just
// now, with what a replay is compared on.
constexpr db::Statement kFindKeyedTasks{
    "batch_find_keyed_tasks",
    "SELECT idempotency_key, id::text, status::text, task_type, required_device, payload_hash, "
    "COALESCE(target_worker_id::text, ''), priority, max_attempts FROM tasks "
    "WHERE idempotency_key = ANY($1::text[])"};

// One notice per (kind, device, target) among the new tasks ($1, a uuid[]):
// other coordinators wake claims by route, not by task.
constexpr auto kNotifyRoutesSql =
    db::joinSql("SELECT pg_notify('", kQueuedChannel, "', $2", kNoticeFieldsSql,
                ") FROM (SELECT DISTINCT task_type, required_device, target_worker_id FROM tasks "
                "WHERE id = ANY($1::uuid[]) AND status = 'queued') AS routes");
constexpr db::Statement kNotifyRoutes{"batch_notify_routes", kNotifyRoutesSql.data()};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A PostgreSQL array literal of the texts, each quoted.
std::string arrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

void appendMember(std::string& out, std::string_view name, const std::optional<std::string>& v) {
  out.push_back(',');
  json::append_string(out, name);
  out.push_back(':');
  if (v) {
    json::append_string(out, *v);
  } else {
    out += "null";
  }
}

// The stored task that owns a key.
struct KeyOwner {
  std::string id, status, kind, device, payloadHash, target;
  int64_t priority = 0, maxAttempts = 0;
};

bool sameTask(const NewTask& t, const KeyOwner& o) {
  return t.kind == o.kind && t.device == o.device && t.payloadHash == o.payloadHash &&
         lower(t.target.value_or("")) == o.target && t.priority == o.priority &&
         t.maxAttempts == o.maxAttempts;
}

}  // namespace

BatchCreated Lifecycle::createMany(std::vector<NewTask> batch,
                                   db::WaitingSince waitingSince) const {
  BatchCreated out;
  out.items.resize(batch.size());
  db::PooledConnection conn = pool_->acquire(waitingSince);
  if (!conn.ok()) return {Outcome::kDatabaseError, {}};

  // Targets first, so that a task for an unknown worker is refused alone
  // rather than failing the insert of all.
  std::vector<std::string> targets;
  for (const NewTask& t : batch) {
    if (t.target) targets.push_back(lower(*t.target));
  }
  std::vector<bool> refused(batch.size(), false);
  if (!targets.empty()) {
    db::Result known = conn->exec(kKnownTargets, {arrayLiteral(targets)});
    if (!known.ok()) return {Outcome::kTaskCreationFailed, {}};
    std::set<std::string, std::less<>> enrolled;
    for (int r = 0; r < known.rows(); ++r) enrolled.emplace(known.get(r, 0));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].target && !enrolled.contains(lower(*batch[i].target))) {
        out.items[i] = {Outcome::kTargetNotRegistered};
        refused[i] = true;
      }
    }
  }

  // The first task with a key is the one that may create it; the later ones
  // with the same key replay or conflict as a later request would.
  std::unordered_map<std::string, size_t> keyFirst;
  std::vector<std::string> ids(batch.size());
  std::vector<std::string> candidateIDs;
  std::vector<std::string> keys;
  std::string rows = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (refused[i]) continue;
    const NewTask& t = batch[i];
    if (t.idempotencyKey && !keyFirst.emplace(*t.idempotencyKey, i).second) continue;
    if (t.idempotencyKey) keys.push_back(*t.idempotencyKey);
    std::optional<std::string> id = timeOrderedUUID();
    if (!id) return {Outcome::kTaskCreationFailed, {}};
    ids[i] = *id;
    candidateIDs.push_back(*id);
    if (rows.size() > 1) rows.push_back(',');
    rows += "{\"id\":\"" + *id + "\"";
    appendMember(rows, "task_type", t.kind);
    appendMember(rows, "required_device", t.device);
    rows += ",\"payload\":";
    rows += t.canonicalPayload;
    appendMember(rows, "payload_hash", t.payloadHash);
    rows += ",\"priority\":" + std::to_string(t.priority);
    rows += ",\"max_attempts\":" + std::to_string(t.maxAttempts);
    appendMember(rows, "target_worker_id", t.target);
    appendMember(rows, "idempotency_key", t.idempotencyKey);
    rows.push_back('}');
  }
  rows.push_back(']');
  if (candidateIDs.empty()) return {Outcome::kCreated, std::move(out.items)};

  // One round trip for the rest.
  db::Pipeline p;
  const size_t begin = p.add(db::kBegin);
  const size_t insert = p.add(kInsertTasks, std::move(rows), text(EventKind::kCreated));
  std::optional<size_t> find;
  if (!keys.empty()) find = p.add(kFindKeyedTasks, arrayLiteral(keys));
  p.add(kNotifyRoutes, arrayLiteral(candidateIDs), waiters_->origin());
  const size_t commit = p.add(db::kCommit);
  std::vector<db::Result> res = conn->run(p);

  if (!res[begin].ok()) return {Outcome::kDatabaseError, {}};
  const db::Result& ins = res[insert];
  if (!ins.ok()) return {Outcome::kTaskCreationFailed, {}};
  std::set<std::string, std::less<>> inserted;
  for (int r = 0; r < ins.rows(); ++r) inserted.emplace(ins.get(r, 0));
  std::unordered_map<std::string, KeyOwner> owners;
  if (find) {
    const db::Result& found = res[*find];
    if (!found.ok()) return {Outcome::kTaskLookupFailed, {}};
    for (int r = 0; r < found.rows(); ++r) {
      std::optional<int64_t> priority = found.get_int(r, 7);
      std::optional<int64_t> maxAttempts = found.get_int(r, 8);
      if (!priority || !maxAttempts) return {Outcome::kTaskLookupFailed, {}};
      owners[std::string(found.get(r, 0))] = KeyOwner{std::string(found.get(r, 1)),
                                                      std::string(found.get(r, 2)),
                                                      std::string(found.get(r, 3)),
                                                      std::string(found.get(r, 4)),
                                                      std::string(found.get(r, 5)),
                                                      std::string(found.get(r, 6)),
                                                      *priority,
                                                      *maxAttempts};
    }
  }
  if (!db::committed(res[commit])) return {Outcome::kTaskCommitFailed, {}};
  conn = db::PooledConnection();

  // What each task came to, and the new ones by route for the wakes.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> routes;
  std::vector<std::string> created;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (refused[i]) continue;
    const NewTask& t = batch[i];
    if (!ids[i].empty() && inserted.contains(ids[i])) {
      out.items[i] = {Outcome::kCreated, ids[i]};
      created.push_back(ids[i]);
      metrics_->count(TaskEvent::kCreated, t.kind);
      ++routes[{t.kind, t.device, lower(t.target.value_or(""))}];
      continue;
    }
    auto owner = t.idempotencyKey ? owners.find(*t.idempotencyKey) : owners.end();
    if (owner == owners.end()) {
      // Stored without a key, or the key's task vanished meanwhile: neither
      // can happen once the commit went through.
      out.items[i] = {Outcome::kTaskLookupFailed};
      continue;
    }
    if (!sameTask(t, owner->second)) {
      out.items[i] = {Outcome::kKeyUsedForOtherTask};
      continue;
    }
    std::optional<TaskStatus> status = parseStatus(owner->second.status);
    out.items[i] = {Outcome::kSameTask, owner->second.id, status.value_or(TaskStatus::kQueued)};
  }

  notifyTasks(created);
  for (const auto& [route, n] : routes) {
    waiters_->queued(QueuedTask{std::get<0>(route), std::get<1>(route), std::get<2>(route)}, n);
  }
  out.outcome = Outcome::kCreated;
  return out;
}

}  // namespace vorn::coordinator::tasks
