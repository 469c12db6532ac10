// `vorn submit FILE|-`: one task per line (NDJSON) sent through
// POST /v1/tasks/batch in batches of up to 1,000 tasks and under the
// route's body limit.
#pragma once

#include "api.h"
#include "options.h"

namespace vorn::cli {

// Reports each refused line as "FILE:LINE: error: detail" on standard error
// (lines that are no JSON object are refused here, the same way) and the
// summary "C created, R replayed, F refused" on standard output. Returns
// kExitOk when every line was stored, kExitRefused when some were refused
// or the coordinator refused a whole batch, kExitUsage when the file cannot
// be read, kExitUnreachable when the coordinator could not be reached.
int run_submit(Api& api, const Options& options);

}  // namespace vorn::cli
