// The worker's CPU path for "vector_add_f32": the whole of execute_task
// (payload read, float conversion, addition, result text) and the result
// text on its own, for vectors up to the largest a task may carry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "task.h"

namespace {

// Payload numbers with two decimals, such as -12345.67.
std::string random_array(size_t n, std::mt19937& rng) {
  // Drawing whole cents and dividing by 100 gives values from -100000.00 to 100000.00; -1234567
  // becomes -12345.67.
  std::uniform_int_distribution<int> cents(-10000000, 10000000);
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%.2f", i ? "," : "", cents(rng) / 100.0);
    out += buf;
  }
  return out + "]";
}

vorn::worker::Task vector_task(size_t n) {
  // The fixed seed gives the same payload for a given n on every run, so timings can be compared.
  // Both arrays draw from this one generator, so they do not repeat each other.
  std::mt19937 rng(42);
  vorn::worker::Task task;
  task.task_id = "5c3a2f10-8d44-4c55-9e66-777788889999";
  task.kind = "vector_add_f32";
  task.payload = "{\"a\":" + random_array(n, rng) + ",\"b\":" + random_array(n, rng) + "}";
  task.lease_token = "0f0e0d0c-0b0a-4090-8070-605040302010";
  task.required_device = "cpu";
  task.lease_seconds = 60;
  task.attempt = 1;
  return task;
}

void BM_ExecuteCpuVectorAdd(benchmark::State& state) {
  // Built once, outside the timed loop, so making the payload does not count.
  const vorn::worker::Task task = vector_task(static_cast<size_t>(state.range(0)));
  size_t result_bytes = 0;
  for (auto _ : state) {
    vorn::worker::Result<std::string> out = vorn::worker::execute_task(task, "");
    if (!out) {
      // A failed task ends the benchmark with its message instead of timing the error path.
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    result_bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Bytes here are the payload read; in BM_VectorResultText they are the text written, so the two
  // byte rates are not comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * task.payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(task.payload.size());
  state.counters["result_bytes"] = static_cast<double>(result_bytes);
}
BENCHMARK(BM_ExecuteCpuVectorAdd)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_VectorResultText(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1e6f, 1e6f);
  std::vector<float> sums(static_cast<size_t>(state.range(0)));
  // The sums are filled before timing starts, leaving only the formatting in the loop.
  for (float& s : sums) s = value(rng);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vorn::worker::vector_result_json(sums);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VectorResultText)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
