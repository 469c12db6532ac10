// The JSON core on the largest bodies the coordinator takes: a vector payload
// of two arrays of 100,000 short numbers (about 1 MiB) and its result.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "alloc_counter.h"
#include "vorn/canonical_json.h"
#include "vorn/json.h"
#include "vorn/numbers.h"
#include "vorn/workload.h"

namespace {

// Times four library operations on one shared input: parsing the payload, bringing it to canonical
// form, validating it as a task and checking a result against it. Task() builds the payload and
// its matching result on first use and returns the same strings afterwards. Each benchmark reads
// the allocation counter just before its loop and passes that reading to ReportBytes, which must
// run after the loop because it divides by the finished iteration count.
constexpr size_t kElements = 100000;

struct VectorTask {
  std::string payload;
  std::string result;
};

// The function-local static is built by the first caller and kept until the process exits. The
// fixed seed gives the same body in each run, so figures from separate runs compare.
const VectorTask& Task() {
  static const VectorTask task = [] {
    std::mt19937 rng(7);
    std::vector<float> a(kElements), b(kElements);
    std::string payload = "{\"a\":[";
    // Short decimals ("37.5", "-4.25") so that the whole body stays near 1 MiB.
    auto append_number = [&](std::string& out, float* value) {
      // Marks where this number begins, so that only the new text is read back. The float stored
      // for the sum is therefore the one the text stands for.
      size_t start = out.size();
      // The cast comes before the subtraction because rng() is unsigned and would wrap below zero.
      // A remainder of 137 gives 37, and the range is -100 to 99.
      out += std::to_string(static_cast<int>(rng() % 200) - 100);
      // Yields 0, 25, 50 or 75. Zero adds no fraction, so 37 stays "37", while 37 with 50 becomes
      // "37.50".
      int frac = static_cast<int>(rng() % 4) * 25;
      if (frac) {
        out += '.';
        out += std::to_string(frac);
      }
      *value = *vorn::read_float32_nearest(std::string_view(out).substr(start));
    };
    for (size_t i = 0; i < kElements; ++i) {
      if (i) payload += ',';
      append_number(payload, &a[i]);
    }
    payload += "],\"b\":[";
    for (size_t i = 0; i < kElements; ++i) {
      if (i) payload += ',';
      append_number(payload, &b[i]);
    }
    payload += "]}";
    std::string result = "[";
    for (size_t i = 0; i < kElements; ++i) {
      if (i) result += ',';
      // Both operands are float, so the sum is a float before it is widened for printing.
      vorn::append_result_number(result, static_cast<double>(a[i] + b[i]));
    }
    result += "]";
    return VectorTask{payload, result};
  }();
  return task;
}

void ReportBytes(benchmark::State& state, size_t bytes, uint64_t allocs_before) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // A mean over the loop: 500 allocations in 10 iterations are reported as 50.
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(vorn::bench::allocation_count() - allocs_before) /
                         static_cast<double>(state.iterations()));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ParsePayload(benchmark::State& state) {
  const std::string& text = Task().payload;
  // Constructed before the counter is read, so only the work of Parse is counted.
  vorn::json::Document doc;
  uint64_t before = vorn::bench::allocation_count();
  for (auto _ : state) {
    vorn::json::Error err = doc.Parse(text);
    benchmark::DoNotOptimize(err);
  }
  ReportBytes(state, text.size(), before);
}

void BM_CanonicalJsonPayload(benchmark::State& state) {
  const std::string& text = Task().payload;
  std::string out;
  uint64_t before = vorn::bench::allocation_count();
  for (auto _ : state) {
    vorn::json::Error err = vorn::canonicalJSON(text, &out);
    benchmark::DoNotOptimize(err);
  }
  ReportBytes(state, text.size(), before);
}

void BM_ValidateTaskPayload(benchmark::State& state) {
  uint64_t before = vorn::bench::allocation_count();
  for (auto _ : state) {
    // validateTask takes a non-const pointer, so each iteration gets a fresh request. The copy of
    // the payload is part of the measured time and allocations.
    vorn::CreateTaskRequest req;
    req.kind = "vector_add_f32";
    req.payload = Task().payload;
    bool ok = vorn::validateTask(&req);
    if (!ok) state.SkipWithError("payload refused");
  }
  ReportBytes(state, Task().payload.size(), before);
}

void BM_VerifyResult(benchmark::State& state) {
  const VectorTask& task = Task();
  uint64_t before = vorn::bench::allocation_count();
  for (auto _ : state) {
    if (!vorn::verifyResult("vector_add_f32", task.payload, task.result)) {
      state.SkipWithError("result rejected");
    }
  }
  ReportBytes(state, task.payload.size() + task.result.size(), before);
}

BENCHMARK(BM_ParsePayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalJsonPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateTaskPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyResult)->Unit(benchmark::kMillisecond);

}  // namespace
