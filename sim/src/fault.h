#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memory.h"
#include "vorn_sim/program.h"
#include "vorn_vsa_api.h"

namespace vorn::sim {

// The launch a fault happened in (request 2).
struct KernelSummary {
  uint64_t kernel = 0;
  uint32_t param_num = 0;
  uint16_t core_num = 0;
};

// A fault latched on a stream, with everything the error queries report.
struct DeviceFault {
  uint32_t error_type = VSA_ERROR_TYPE_NONE;
  std::vector<vsa_module_data_t> modules;
  std::vector<TileFault> tiles;
  uint32_t core_mask = 0;
  KernelSummary kernel;
  // A timeout noticed by a waiting caller, not described by the kernel; a
  // description from the kernel replaces it.
  bool generic_timeout = false;

  // Every fault but a warning stops the stream until it is reported.
  bool Stops() const { return error_type != VSA_ERROR_TYPE_WARNING; }
};

// Where the simulator found a fault of its own.
struct FaultSite {
  uint32_t core_mask = 0;
  KernelSummary kernel;
  uint64_t op_index = 0;  // instruction that faulted
  uint64_t executed = 0;  // instructions run before it
};

// An access outside every live allocation (VORNSIM_TILE_ERROR_ACCESS).
DeviceFault AccessFault(const FaultSite& site, uint64_t address, uint64_t size, AccessError error,
                        const std::string& what);
// A fault whose tile context carries `message`.
DeviceFault CheckFault(const FaultSite& site, uint64_t code, const std::string& message);

// Writes the tile contexts of `fault` into a VSA_TILE_CONTEXTS_SIZE buffer;
// contexts the fault does not describe are left as they are.
void WriteTileContexts(const DeviceFault& fault, uint8_t* buffer);

}  // namespace vorn::sim
