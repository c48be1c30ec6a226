#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::sim {

// Process-wide counters of the control interface.
struct Stats {
  std::atomic<uint64_t> yields{0};
  std::atomic<uint64_t> launches{0};
  std::atomic<uint64_t> kernels_run{0};
  std::atomic<uint64_t> faults{0};
};

}  // namespace vorn::sim
