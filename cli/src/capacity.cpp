#include "capacity.h"

#include "vorn/json.h"
#include "vorn/workload_kinds.h"

namespace vorn::cli {

std::optional<Capacity> Capacity::read(Api& api) {
  std::vector<std::set<std::string>> workers;
  std::string cursor;
  for (;;) {
    Reply r = api.get("/v1/workers?online=true&limit=500" +
                      (cursor.empty() ? "" : "&cursor=" + query_escape(cursor)));
    if (!r.reached || r.status != 200) return std::nullopt;
    json::Document doc;
    if (!doc.Parse(r.body).ok()) return std::nullopt;
    std::optional<json::Value> list = doc.root().find("workers");
    if (!list || !list->is_array()) return std::nullopt;
    for (json::Value w : list->elements()) {
      std::set<std::string>& caps = workers.emplace_back();
      if (std::optional<json::Value> c = w.find("capabilities")) {
        for (json::Value v : c->elements()) caps.emplace(v.string_value());
      }
    }
    std::optional<json::Value> next = doc.root().find("next_cursor");
    if (!next || !next->is_string()) break;
    cursor = std::string(next->string_value());
  }
  return Capacity(std::move(workers));
}

std::string Capacity::default_device(std::string_view kind) {
  const WorkloadKind* k = find_workload_kind(kind);
  return k ? std::string(k->default_device) : std::string();
}

bool Capacity::runnable(std::string_view kind, std::string_view device) const {
  if (!find_workload_kind(kind)) return true;
  const std::string d = device.empty() ? default_device(kind) : std::string(device);
  for (const std::set<std::string>& caps : workers_) {
    if (!caps.count(std::string(kind))) continue;
    if (d == "either" ? caps.count("cpu") || caps.count("gpu") : caps.count(d) > 0) return true;
  }
  return false;
}

}  // namespace vorn::cli
