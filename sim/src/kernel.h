#pragma once

#include <cstdint>
#include <memory>

#include "memory.h"
#include "param_block.h"
#include "stream.h"

namespace vorn::sim {

// One vsa_kernel_launch as the stream's worker runs it.
struct Launch {
  uint64_t kernel = 0;
  uint64_t kernel_size = 0;
  int64_t core_num = 0;
  int64_t tile_num = 0;
  uint32_t config = 0;
  std::shared_ptr<const ParamBlock> params;
};

// Reads the program at the kernel address and runs it; faults are latched on
// the stream.
void RunKernel(const Launch& launch, const Memory& memory, Stream& stream);

}  // namespace vorn::sim
