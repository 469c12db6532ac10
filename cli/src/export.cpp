#include "export.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "listing.h"
#include "progress.h"
#include "vorn/json.h"

namespace vorn::cli {
namespace {

constexpr int kPageTasks = 500;
// A page of vector results can be large; one that is larger still is asked
// for again in smaller pages.
constexpr size_t kMaxPageBytes = size_t{64} << 20;

}  // namespace

int run_export(Api& api, const Options& o) {
  std::string query = filter_query(o);
  if (!o.since.empty()) query += "&created_after=" + query_escape(o.since);
  Progress progress("export", "tasks", std::nullopt, ::isatty(STDERR_FILENO) == 1);
  std::string cursor;
  uint64_t done = 0;
  int page_tasks = kPageTasks;
  for (;;) {
    const std::string target = "/v1/tasks?include=result&limit=" + std::to_string(page_tasks) +
                               query + (cursor.empty() ? "" : "&cursor=" + query_escape(cursor));
    Reply r = api.get(target, kMaxPageBytes);
    if (r.too_large && page_tasks > 1) {
      page_tasks = std::max(1, page_tasks / 4);
      continue;
    }
    if (!r.reached || r.status != 200) {
      progress.clear();
      return report_failure(api, r);
    }
    json::Document page;
    std::optional<json::Value> tasks;
    if (page.Parse(r.body).ok()) tasks = page.root().find("tasks");
    if (!tasks || !tasks->is_array()) {
      progress.clear();
      std::cerr << "vorn: the coordinator's task list is not JSON\n";
      return kExitUnreachable;
    }
    std::string out;
    out.reserve(r.body.size());
    for (json::Value t : tasks->elements()) {
      out += t.raw();
      out += '\n';
      ++done;
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
      progress.clear();
      std::cerr << "vorn: cannot write the export\n";
      return kExitUsage;
    }
    progress.update(done);
    std::optional<json::Value> next = page.root().find("next_cursor");
    if (!next || !next->is_string()) break;
    cursor = std::string(next->string_value());
    page_tasks = kPageTasks;
  }
  if (std::fflush(stdout) != 0) {
    std::cerr << "vorn: cannot write the export\n";
    return kExitUsage;
  }
  progress.finish(done);
  std::cerr << "exported " << done << " tasks\n";
  return kExitOk;
}

}  // namespace vorn::cli
