// A claimed task as the worker sees it, its decoding from the claim reply,
// and its execution on the CPU or through the GPU runner.
//
// Stateless; execute_task may run on any thread and shares nothing.
#pragma once

#include <cstdint>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "vorn/json.h"

namespace vorn::worker {

struct Task {
  std::string task_id;
  std::string kind;
  std::string payload;  // the payload's JSON text as it appeared in the reply
  std::string lease_token;
  uint32_t attempt = 0;
  std::string required_device;
  uint64_t lease_seconds = 0;
};

// Decodes a claim reply body: one JSON object with all seven keys of Task
// (each once, of the right type; `task_id` a UUID, `attempt` within u32,
// `lease_seconds` within u64), other keys skipped. Errors are the reader's, e.g.
// "missing field `lease_seconds`" or "duplicate field `kind` at line 1 column 30".
Result<Task> decode_task(std::string_view body);

// Reads a JSON array of numbers as floats (each number as the nearest double,
// then the nearest float). Errors: "Expected float array", "Invalid float",
// "Non-finite float".
Result<std::vector<float>> read_float_array(const json::Value& value);

// The machine's GPUs as the runs borrow them: one count per GPU, taken for as
// long as a run's GPU runner works.
using GpuGate = std::counting_semaphore<>;

// Runs the task through its kind's entry in the registry (vorn/workload_kinds.h)
// and returns its result as compact JSON text. Work the kind sends to the GPU
// goes to the runner at `gpu_worker`, after waiting for a GPU of `gpus` when
// given, so that no more runners work at once than there are GPUs. Errors:
// "Unsupported workload" for a kind the registry lacks, else the kind's fixed
// texts or the runner's. Never prints.
Result<std::string> execute_task(const Task& task, const std::string& gpu_worker,
                                 GpuGate* gpus = nullptr);

// The JSON array text of `values` in the worker's result number form.
std::string vector_result_json(const std::vector<float>& values);

}  // namespace vorn::worker
