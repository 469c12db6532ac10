// "POST /v1/tasks/batch": up to kMaxBatchTasks tasks in one request, each
// checked as "POST /v1/tasks" checks one, the valid ones stored together in
// one transaction, and one result per task in input order.
#include <string>
#include <variant>
#include <vector>

#include "api/server.h"
#include "api/task_check.h"
#include "api/task_replies.h"
#include "http/json_io.h"
#include "tasks/lifecycle.h"
#include "vorn/json.h"
#include "vorn/json_writer.h"

namespace vorn::coordinator {

namespace {

using tasks::Outcome;

// The whole request refused, naming what is wrong with it.
http::Response refuseBody(std::string_view problem) {
  return http::errorResponse(400, "invalid request: " + std::string(problem));
}

// One item's entry in "results"; keys in byte order.
void appendResult(std::string& out, size_t index, int status, std::string_view taskID) {
  out += "{\"index\":" + std::to_string(index) + ",\"status\":" + std::to_string(status) +
         ",\"task_id\":";
  json::append_string(out, taskID);
  out.push_back('}');
}

void appendRefusal(std::string& out, size_t index, Outcome o, std::string_view detail) {
  const ErrorReply e = errorReply(o);
  out += "{\"detail\":";
  json::append_string(out, detail);
  out += ",\"error\":";
  json::append_string(out, e.message);
  out += ",\"index\":" + std::to_string(index) + ",\"status\":" + std::to_string(e.status) + "}";
}

// The detail of a refusal found only by the database.
std::string_view storedDetail(Outcome o) {
  switch (o) {
    case Outcome::kTargetNotRegistered:
      return "target_worker_id names no enrolled worker";
    case Outcome::kKeyUsedForOtherTask:
      return "idempotency_key names a task that differs in kind, required_device, payload, "
             "target_worker_id, priority or max_attempts";
    default:
      return "the task could not be stored";
  }
}

}  // namespace

http::Response Server::createTaskBatch(const http::Request& r) const {
  if (r.bodyTooLarge) {
    return http::errorResponse(
        413, "request body larger than " + std::to_string(kMaxBatchBody >> 20) + " MiB");
  }
  json::Document doc;
  // Two levels deeper than a single task's body: the object and its array.
  json::ParseOptions options;
  options.max_depth = json::kDefaultMaxDepth + 2;
  if (!doc.Parse(r.body, options).ok()) return refuseBody("the body is not one JSON value");
  const json::Value root = doc.root();
  if (!root.is_object()) return refuseBody("the body must be an object with a tasks array");
  std::optional<json::Value> list;
  for (const json::Member& m : root.members()) {
    if (!json::key_matches_fold(m.key, "tasks")) {
      return refuseBody("unknown member " + std::string(m.key));
    }
    list = m.value;
  }
  if (!list || !list->is_array()) return refuseBody("tasks must be an array");
  const size_t n = list->size();
  if (n < 1 || n > kMaxBatchTasks) {
    return refuseBody("tasks must hold 1 to " + std::to_string(kMaxBatchTasks) + " tasks, not " +
                      std::to_string(n));
  }

  // Each item checked on its own; the valid ones go to the store together.
  std::vector<std::variant<tasks::NewTask, TaskRefusal>> checked;
  checked.reserve(n);
  size_t index = 0;
  for (const json::Value& item : list->elements()) {
    if (!item.is_object()) {
      return refuseBody("tasks[" + std::to_string(index) + "] must be an object");
    }
    CreateTaskRequest req;
    const auto fields = create_task_fields(&req);
    if (json::DecodeResult d = json::decode_record(item, fields); !d.ok()) {
      checked.emplace_back(TaskRefusal{Outcome::kInvalidRequest, requestDecodeDetail(d)});
    } else {
      checked.push_back(checkTask(std::move(req)));
    }
    ++index;
  }
  std::vector<tasks::NewTask> valid;
  for (auto& c : checked) {
    if (auto* t = std::get_if<tasks::NewTask>(&c)) valid.push_back(std::move(*t));
  }

  tasks::BatchCreated stored;
  if (!valid.empty()) {
    stored = tasks_->createMany(std::move(valid), r.queuedAt);
    if (stored.outcome != Outcome::kCreated) return reply(stored.outcome);
  }

  std::string body = "{\"results\":[";
  body.reserve(n * 80);
  size_t next = 0;  // the next of the stored outcomes
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body.push_back(',');
    if (const auto* refused = std::get_if<TaskRefusal>(&checked[i])) {
      appendRefusal(body, i, refused->outcome, refused->detail);
      continue;
    }
    const tasks::Created& c = stored.items[next++];
    if (c.outcome == Outcome::kCreated || c.outcome == Outcome::kSameTask) {
      appendResult(body, i, c.outcome == Outcome::kCreated ? 201 : 200, c.taskID);
    } else {
      appendRefusal(body, i, c.outcome, storedDetail(c.outcome));
    }
  }
  body += "]}\n";
  http::Response res;
  res.headers.set("Content-Type", "application/json");
  res.status = 200;
  res.body = std::move(body);
  return res;
}

}  // namespace vorn::coordinator
