#include "actions.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "vorn/json.h"

namespace vorn::cli {
namespace {

// POSTs "<prefix><id><suffix>" for each id and prints the id with the member
// `shown` of the reply (the task's status; for a worker, "revoked").
int each(Api& api, const Options& o, const std::string& prefix, const std::string& suffix,
         const char* shown) {
  int worst = kExitOk;
  for (const std::string& id : o.ids) {
    Reply r = api.post(prefix + query_escape(id) + suffix);
    if (!r.reached) return report_failure(api, r);  // the others would fail alike
    if (r.status != 200) {
      worst = std::max(worst, report_failure(api, r, id));
      continue;
    }
    json::Document doc;
    std::optional<json::Value> v;
    if (doc.Parse(r.body).ok()) v = doc.root().find(shown);
    std::cout << id << ' ' << (v && v->is_string() ? std::string(v->string_value()) : shown)
              << '\n';
  }
  return worst;
}

}  // namespace

int run_cancel(Api& api, const Options& o) {
  return each(api, o, "/v1/tasks/", "/cancel", "status");
}

int run_retry(Api& api, const Options& o) {
  return each(api, o, "/v1/tasks/", "/retry", "status");
}

int run_revoke(Api& api, const Options& o) {
  return each(api, o, "/v1/workers/", "/revoke", "revoked");
}

}  // namespace vorn::cli
