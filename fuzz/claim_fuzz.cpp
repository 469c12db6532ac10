// Fuzz target for the worker's claim decoding: decode_task never crashes and
// accepts exactly the bodies that hold each of the seven members once with
// the right type (the task id a UUID); a decoded task executes to a
// well-formed result or to one of the fixed error texts, and vector results
// read back as the exact sums.
// Run on a copy of the seeds: vorn_claim_fuzz -dict=fuzz/claim.dict <copy of fuzz/corpus/claim>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_io.h"
#include "task.h"
#include "vorn/json.h"
#include "vorn/numbers.h"
#include "vorn/text.h"

namespace {

using vorn::worker::Result;
using vorn::worker::Task;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKeys[] = {
    "task_id", "kind", "payload", "lease_token", "attempt", "required_device", "lease_seconds"};

// What decode_task should make of `text`, worked out on the bare reader.
std::optional<Task> Expected(std::string_view text) {
  if (!vorn::is_valid_utf8(text)) return std::nullopt;
  vorn::json::Document doc;
  if (!doc.Parse(text, vorn::worker::worker_parse_options()).ok()) return std::nullopt;
  vorn::json::Value root = doc.root();
  if (!root.is_object()) return std::nullopt;
  Task task;
  for (std::string_view key : kKeys) {
    int count = 0;
    for (const vorn::json::Member& m : root.members()) count += m.key == key ? 1 : 0;
    if (count != 1) return std::nullopt;
    vorn::json::Value v = *root.find(key);
    if (key == "payload") {
      task.payload = std::string(v.raw());
    } else if (key == "attempt") {
      std::optional<uint32_t> n =
          v.is_number() ? vorn::parse_uint32(v.number_text()) : std::nullopt;
      if (!n) return std::nullopt;
      task.attempt = *n;
    } else if (key == "lease_seconds") {
      std::optional<uint64_t> n =
          v.is_number() ? vorn::parse_uint64(v.number_text()) : std::nullopt;
      if (!n) return std::nullopt;
      task.lease_seconds = *n;
    } else {
      if (!v.is_string()) return std::nullopt;
      std::string s(v.string_value());
      if (key == "task_id" && !vorn::is_uuid(s)) return std::nullopt;
      if (key == "task_id") task.task_id = s;
      if (key == "kind") task.kind = s;
      if (key == "lease_token") task.lease_token = s;
      if (key == "required_device") task.required_device = s;
    }
  }
  return task;
}

// Long chains say nothing new and would slow the fuzzer to a crawl.
bool Cheap(const Task& task) {
  if (task.kind != "sha256_batch") return true;
  vorn::json::Document payload;
  if (!payload.Parse(task.payload).ok() || !payload.root().is_object()) return true;
  std::optional<vorn::json::Value> n = payload.root().find("iterations");
  if (!n || !n->is_number()) return true;
  std::optional<uint64_t> iterations = vorn::parse_uint64(n->number_text());
  return !iterations || *iterations <= 1000 || *iterations > 1000000;
}

// The exact single-precision sums of the payload's a and b, when both read.
std::optional<std::vector<double>> Sums(const Task& task) {
  vorn::json::Document payload;
  if (!payload.Parse(task.payload).ok() || !payload.root().is_object()) return std::nullopt;
  std::optional<vorn::json::Value> a = payload.root().find("a");
  std::optional<vorn::json::Value> b = payload.root().find("b");
  if (!a || !b) return std::nullopt;
  Result<std::vector<float>> fa = vorn::worker::read_float_array(*a);
  Result<std::vector<float>> fb = vorn::worker::read_float_array(*b);
  if (!fa || !fb || fa->size() != fb->size()) return std::nullopt;
  std::vector<double> sums;
  for (size_t i = 0; i < fa->size(); ++i) sums.push_back((*fa)[i] + (*fb)[i]);
  return sums;
}

void CheckExecution(const Task& task) {
  static const std::set<std::string> kTexts = {
      "Unsupported workload",     "Invalid SHA input",
      "Invalid iterations",       "Invalid SHA workload size",
      "Expected float array",     "Invalid float",
      "Non-finite float",         "Invalid vector dimensions",
      "Non-finite vector result", "VORN CUDA runtime unavailable"};
  // No runner exists at this path, so the GPU path stops before starting one.
  Result<std::string> out = vorn::worker::execute_task(task, "/nonexistent/vorn-gpu-worker");
  if (!out) {
    Check(kTexts.count(out.error().message) == 1);
    return;
  }
  Check(task.kind == "sha256_batch" || task.kind == "vector_add_f32");
  if (task.kind == "sha256_batch") {
    Check(out->size() == 66 && out->front() == '"' && out->back() == '"');
    for (size_t i = 1; i < 65; ++i) {
      char c = (*out)[i];
      Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    return;
  }
  Check(task.required_device != "gpu");
  vorn::json::Document result;
  Check(result.Parse(*out).ok() && result.root().is_array());
  std::optional<std::vector<double>> sums = Sums(task);
  Check(sums.has_value());
  size_t i = 0;
  for (vorn::json::Value element : result.root().elements()) {
    Check(element.is_number() && i < sums->size());
    Check(vorn::parse_double(element.number_text()) == (*sums)[i]);
    ++i;
  }
  Check(i == sums->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Task> task = vorn::worker::decode_task(text);
  std::optional<Task> expected = Expected(text);
  Check(task.ok() == expected.has_value());
  if (!task) {
    Check(!task.error().message.empty());
    return 0;
  }
  Check(task->task_id == expected->task_id && task->kind == expected->kind);
  Check(task->payload == expected->payload && task->lease_token == expected->lease_token);
  Check(task->attempt == expected->attempt && task->lease_seconds == expected->lease_seconds);
  Check(task->required_device == expected->required_device);
  if (Cheap(*task)) CheckExecution(*task);
  return 0;
}
