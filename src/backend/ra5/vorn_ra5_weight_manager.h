#pragma once

// The first chip family's weight manager: each block is a reserved-memory
// buffer of the device, handed out under its physical address.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn_weight_manager.h"

namespace vorn::binary::ra5 {

class Ra5VsaWeightManager : public WeightManagerBase {
 public:
  Ra5VsaWeightManager(std::shared_ptr<DeviceBase> device, int device_id);
  ~Ra5VsaWeightManager() override;

  bool AllocMem(uint64_t* addr, uint64_t size) override;
  // The memory goes back with the manager.
  bool FreeMem(uint64_t addr, uint64_t size) override;
  // Writes into the block that holds `addr`; an address in no block is
  // accepted and nothing is written. The device's copy refuses bytes that
  // would pass the block's end.
  bool CopyToDev(const void* host, uint64_t addr, uint64_t size) override;

 private:
  // Grows only, under the manager's lock; loads through one manager are
  // serialised, so CopyToDev reads it without the lock.
  std::vector<std::pair<uint64_t, Buffer>> buffers_;
};

WeightManagerBase* CreateRa5VsaWeightManager(std::shared_ptr<DeviceBase>& device, int device_id);

}  // namespace vorn::binary::ra5
