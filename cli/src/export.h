// `vorn export`: every matching task with its result, one JSON object per
// line on standard output, read page by page from GET /v1/tasks with
// include=result to the last page; progress on standard error. One page at
// a time is held, so memory stays flat whatever the number of tasks.
#pragma once

#include "api.h"
#include "options.h"

namespace vorn::cli {

int run_export(Api& api, const Options& options);

}  // namespace vorn::cli
