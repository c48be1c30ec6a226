/*
 * Backs each weight block with a reserved device buffer that buffers_ keeps under its physical
 * address. A copy receives such an address and finds the buffer again by range, so a block must be
 * allocated before it is written.
 */
#include "backend/ra5/vorn_ra5_weight_manager.h"

#include "vorn_backend.h"
#include "vorn_check.h"

namespace vorn::binary::ra5 {

Ra5VsaWeightManager::Ra5VsaWeightManager(std::shared_ptr<DeviceBase> device, int device_id)
    : WeightManagerBase(std::move(device), device_id) {}

// The body runs before members are destroyed, so buffers_ still exists during FreeAll.
Ra5VsaWeightManager::~Ra5VsaWeightManager() { FreeAll(); }

WeightManagerBase* CreateRa5VsaWeightManager(std::shared_ptr<DeviceBase>& device, int device_id) {
  return new Ra5VsaWeightManager(device, device_id);
}

bool Ra5VsaWeightManager::AllocMem(uint64_t* addr, uint64_t size) {
  Buffer buffer;
  VORN_CHECK_ERR(
      DeviceBase::CreateBuffer(DevApi(), buffer, size, device_id(), "reserved") == vorn::Status::OK,
      false);
  *addr = DevApi()->GetPhysicalAddr(buffer, 0);
  buffers_.emplace_back(*addr, std::move(buffer));
  return true;
}

bool Ra5VsaWeightManager::FreeMem(uint64_t /*addr*/, uint64_t /*size*/) { return true; }

bool Ra5VsaWeightManager::CopyToDev(const void* host, uint64_t addr, uint64_t size) {
  // The device reads a size of 0 as "the whole buffer".
  if (size == 0) {
    return true;
  }
  for (auto& buf : buffers_) {
    // Testing the base first keeps the subtraction from wrapping; a block at 0x1000 of size 0x100
    // takes 0x10FF but not 0x1100.
    if (buf.first <= addr && addr - buf.first < buf.second.Size()) {
      const uint64_t offset = addr - buf.first;
      VORN_CHECK_ERR(
          DevApi()->HostToDevice(host, buf.second, offset, size, nullptr, true) == vorn::Status::OK,
          false);
      return true;
    }
  }
  return true;
}

}  // namespace vorn::binary::ra5
