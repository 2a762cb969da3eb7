// Allocation that never returns empty-handed.
#pragma once

#include <cstddef>

namespace vek {

// Allocates `size` bytes (1 when size is 0) with malloc; release with free.
// When memory is exhausted, prints "\n\aOut of memory.\n" on standard error
// and ends the run through exitVEK(EXIT_GENERAL_ERROR).
[[nodiscard]] void* alloc_or_die(std::size_t size);

}  // namespace vek
