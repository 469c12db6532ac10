#include "listing.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "table.h"
#include "vorn/json.h"

namespace vorn::cli {
namespace {

// GET `target` and parse it; nullopt after reporting a failure in *status.
std::optional<json::Document> fetch(Api& api, const std::string& target, int* status) {
  Reply r = api.get(target);
  if (!r.reached || r.status != 200) {
    *status = report_failure(api, r);
    return std::nullopt;
  }
  json::Document doc;
  if (!doc.Parse(r.body).ok()) {
    std::cerr << "vorn: the coordinator's reply to GET " << target << " is not JSON\n";
    *status = kExitUnreachable;
    return std::nullopt;
  }
  return doc;
}

std::optional<std::string> next_cursor(const json::Value& page) {
  std::optional<json::Value> next = page.find("next_cursor");
  if (!next || !next->is_string()) return std::nullopt;
  return std::string(next->string_value());
}

// A whole number member; 0 when it is none.
uint64_t count_of(const json::Value& object, std::string_view key) {
  std::optional<json::Value> v = object.find(key);
  if (!v) return 0;
  const std::string_view t = v->number_text();
  uint64_t n = 0;
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

std::string attempts_cell(const json::Value& task) {
  return cell(task, "attempts") + "/" + cell(task, "max_attempts");
}

}  // namespace

std::string filter_query(const Options& o) {
  std::string q;
  if (!o.statuses.empty()) {
    std::string joined;
    for (const std::string& s : o.statuses) joined += (joined.empty() ? "" : ",") + s;
    q += "&status=" + query_escape(joined);
  }
  if (!o.kind.empty()) q += "&kind=" + query_escape(o.kind);
  return q;
}

int run_tasks(Api& api, const Options& o) {
  Table table({"ID", "KIND", "DEVICE", "STATUS", "ATTEMPTS", "CREATED", "WORKER", "LAST ERROR"});
  int left = o.limit;
  std::string cursor;
  int status = kExitOk;
  while (left > 0) {
    const std::string target = "/v1/tasks?limit=" + std::to_string(std::min(left, 500)) +
                               filter_query(o) +
                               (cursor.empty() ? "" : "&cursor=" + query_escape(cursor));
    std::optional<json::Document> page = fetch(api, target, &status);
    if (!page) return status;
    std::optional<json::Value> tasks = page->root().find("tasks");
    if (!tasks) break;
    for (json::Value t : tasks->elements()) {
      --left;
      if (o.json) {
        std::cout << t.raw() << '\n';
        continue;
      }
      table.add({cell(t, "id"), cell(t, "task_type"), cell(t, "required_device"), cell(t, "status"),
                 attempts_cell(t), time_cell(t, "created_at"), cell(t, "assigned_worker_id"),
                 cell(t, "last_error")});
    }
    std::optional<std::string> next = next_cursor(page->root());
    if (!next) break;
    cursor = *next;
  }
  if (!o.json) table.print(std::cout);
  return kExitOk;
}

int run_task(Api& api, const Options& o) {
  const std::string base = "/v1/tasks/" + query_escape(o.ids.front());
  int status = kExitOk;
  std::optional<json::Document> task = fetch(api, base, &status);
  if (!task) return status;
  std::optional<json::Document> attempts = fetch(api, base + "/attempts", &status);
  if (!attempts) return status;
  std::optional<json::Document> events = fetch(api, base + "/events?data=1", &status);
  if (!events) return status;
  if (o.json) {
    std::cout << "{\"task\":" << task->root().raw() << ",\"attempts\":" << attempts->root().raw()
              << ",\"events\":" << events->root().raw() << "}\n";
    return kExitOk;
  }
  const json::Value t = task->root();
  Table head({"task", cell(t, "task_id")});
  head.add({"kind", cell(t, "kind")});
  head.add({"status", cell(t, "status")});
  head.add({"created", time_cell(t, "created_at")});
  head.add({"updated", time_cell(t, "updated_at")});
  head.add({"result hash", cell(t, "result_hash")});
  std::string result = cell(t, "result");
  if (result.size() > 200) result = result.substr(0, 200) + "… (vorn task --json shows it whole)";
  head.add({"result", result});
  head.print(std::cout);

  std::cout << "\nattempts\n";
  Table at({"NO", "STATUS", "WORKER", "NAME", "ERROR", "FINISHED", "RESULT HASH"});
  for (json::Value a : attempts->root().elements()) {
    at.add({cell(a, "attempt_no"), cell(a, "status"), cell(a, "worker_id"), cell(a, "worker_name"),
            cell(a, "error_code"), time_cell(a, "finished_at"), cell(a, "result_hash")});
  }
  at.print(std::cout);

  std::cout << "\nevents\n";
  Table ev({"TIME", "EVENT", "DATA"});
  for (json::Value e : events->root().elements()) {
    ev.add({time_cell(e, "created_at"), cell(e, "event_type"), cell(e, "event_data")});
  }
  ev.print(std::cout);
  return kExitOk;
}

int run_workers(Api& api, const Options& o) {
  Table table({"ID", "NAME", "ONLINE", "REVOKED", "CPUS", "MEMORY", "GPU", "DONE", "LAST HEARTBEAT",
               "CAPABILITIES"});
  std::string cursor;
  int status = kExitOk;
  for (;;) {
    const std::string target =
        "/v1/workers?limit=500" + (cursor.empty() ? "" : "&cursor=" + query_escape(cursor));
    std::optional<json::Document> page = fetch(api, target, &status);
    if (!page) return status;
    std::optional<json::Value> workers = page->root().find("workers");
    if (!workers) break;
    for (json::Value w : workers->elements()) {
      if (o.json) {
        std::cout << w.raw() << '\n';
        continue;
      }
      const std::string memory = std::to_string(count_of(w, "memory_bytes") >> 20) + " MiB";
      std::string caps;
      if (std::optional<json::Value> c = w.find("capabilities")) {
        for (json::Value v : c->elements()) {
          if (!caps.empty()) caps += ',';
          caps += v.string_value();
        }
      }
      table.add({cell(w, "id"), cell(w, "name"), cell(w, "online") == "true" ? "yes" : "no",
                 cell(w, "revoked") == "true" ? "yes" : "no", cell(w, "cpu_cores"), memory,
                 cell(w, "gpu_model"), cell(w, "tasks_completed"),
                 time_cell(w, "last_heartbeat_at"), caps.empty() ? "-" : caps});
    }
    std::optional<std::string> next = next_cursor(page->root());
    if (!next) break;
    cursor = *next;
  }
  if (!o.json) table.print(std::cout);
  return kExitOk;
}

int run_stats(Api& api, const Options& o) {
  int status = kExitOk;
  std::optional<json::Document> doc =
      fetch(api, "/v1/stats?minutes=" + std::to_string(o.minutes), &status);
  if (!doc) return status;
  const json::Value s = doc->root();
  std::cout << "queued " << cell(s, "queued") << ", running " << cell(s, "running") << "\n";
  uint64_t created = 0, succeeded = 0, failed = 0;
  Table table({"MINUTE", "CREATED", "SUCCEEDED", "FAILED"});
  bool any = false;
  if (std::optional<json::Value> buckets = s.find("buckets")) {
    for (json::Value b : buckets->elements()) {
      const uint64_t c = count_of(b, "created"), ok = count_of(b, "succeeded"),
                     f = count_of(b, "failed");
      created += c;
      succeeded += ok;
      failed += f;
      if (c + ok + f == 0) continue;  // quiet minutes make no row
      any = true;
      table.add({time_cell(b, "minute").substr(0, 16), std::to_string(c), std::to_string(ok),
                 std::to_string(f)});
    }
  }
  std::cout << "last " << o.minutes << " min: created " << created << ", succeeded " << succeeded
            << ", failed " << failed << "\n";
  if (any) {
    std::cout << "\n";
    table.print(std::cout);
  }
  return kExitOk;
}

}  // namespace vorn::cli
