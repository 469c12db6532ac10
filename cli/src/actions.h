// The commands that change something: `vorn cancel ID…`, `vorn retry ID…`,
// `vorn revoke ID`. Each id gets one line: "ID cancelled" (the status it
// now has) on standard output, or "vorn: ID: 409 task already finished" on
// standard error; the exit status is the worst of them (see api.h).
#pragma once

#include "api.h"
#include "options.h"

namespace vorn::cli {

int run_cancel(Api& api, const Options& options);
int run_retry(Api& api, const Options& options);
int run_revoke(Api& api, const Options& options);

}  // namespace vorn::cli
