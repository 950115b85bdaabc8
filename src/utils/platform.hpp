// Facts about the machine the module runs on.
#pragma once

#include <cstdint>

namespace mv {

// The machine's physical memory in bytes (UINT64_MAX when unknown): the limit
// of the size guards.
uint64_t physical_memory_bytes();

}  // namespace mv
