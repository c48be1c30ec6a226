#pragma once

// Owned host memory. Blocks come from malloc and are released with free.

#include <cstdint>

#include "vorn/vorn_status.h"

namespace vorn::host {

// Allocates `size` bytes into `*ptr` (null for 0 bytes) and fills them as
// VORN_HOST_MEM_INIT says, unless IO lazy mode is on: n > 0 fills every byte
// with the low 8 bits of n - 1 (the default 1 gives zeros), 0 leaves the
// memory as allocated, n < 0 fills with the top byte of each output of an
// MT19937 generator seeded with |n|. Both settings are read once.
// ERR_UNDEFINED when no memory could be had, INVALID_ARGUMENT for a null `ptr`.
Status Malloc(void** ptr, uint64_t size);

// memcpy of non-overlapping regions; always OK.
Status Memcpy(void* dst, const void* src, uint64_t size);

}  // namespace vorn::host
