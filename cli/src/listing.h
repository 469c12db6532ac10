// The reading commands: `vorn tasks`, `vorn task ID`, `vorn workers`,
// `vorn stats`. Each returns an exit status (see api.h).
#pragma once

#include "api.h"
#include "options.h"

namespace vorn::cli {

int run_tasks(Api& api, const Options& options);
int run_task(Api& api, const Options& options);
int run_workers(Api& api, const Options& options);
int run_stats(Api& api, const Options& options);

// The query of GET /v1/tasks for the status and kind filters, each as
// "&name=value".
std::string filter_query(const Options& options);

}  // namespace vorn::cli
