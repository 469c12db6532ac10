// Counts heap allocations made by the benchmark process, so a benchmark can
// report allocations per operation.
#pragma once

#include <cstdint>

namespace vorn::bench {

uint64_t allocation_count();

}  // namespace vorn::bench
