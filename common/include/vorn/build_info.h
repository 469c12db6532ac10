// What both programs report with --version and the coordinator on /metrics:
// the project's version and the source revision they were built from
// ("unknown" when the build did not come from a git checkout).
#pragma once

#include <string_view>

namespace vorn {

std::string_view build_version();
std::string_view build_revision();

}  // namespace vorn
