/*
 * Stands in for a backend and a weight manager: the backend only counts Init calls, while the
 * manager keeps real device buffers and finds them again by address.
 */
#include "fake_backend.h"

namespace vorn::testing {

Status FakeBackend::Init(const std::shared_ptr<binary::ModelManager>& /*model*/) {
  ++init_calls;
  return init_result;
}

Status FakeBackend::Execute(void* /*stream*/, int64_t /*rounds*/) { return Status::OK; }

Status FakeBackend::SyncDone(void* /*stream*/) { return Status::OK; }

// Called here because virtual calls from the base destructor no longer reach this class's FreeMem.
FakeWeightManager::~FakeWeightManager() { FreeAll(); }

bool FakeWeightManager::AllocMem(uint64_t* addr, uint64_t size) {
  Buffer buffer;
  if (binary::DeviceBase::CreateBuffer(DevApi(), buffer, size, device_id(), "reserved") !=
      Status::OK) {
    return false;
  }
  *addr = DevApi()->GetPhysicalAddr(buffer, 0);
  buffers_.emplace_back(*addr, buffer);
  return true;
}

bool FakeWeightManager::FreeMem(uint64_t addr, uint64_t size) {
  std::lock_guard<std::mutex> lock(freed_mutex_);
  // Only recorded; the buffer stays in buffers_.
  freed_.emplace_back(addr, size);
  return true;
}

bool FakeWeightManager::CopyToDev(const void* host, uint64_t addr, uint64_t size) {
  for (auto& [start, buffer] : buffers_) {
    // Comparing the start first keeps the unsigned subtraction from wrapping.
    if (start <= addr && addr - start < buffer.Size()) {
      return DevApi()->HostToDevice(host, buffer, addr - start, static_cast<int64_t>(size), nullptr,
                                    true) == Status::OK;
    }
  }
  return true;
}

std::vector<MemBlock> FakeWeightManager::Freed() const {
  std::lock_guard<std::mutex> lock(freed_mutex_);
  return freed_;
}

}  // namespace vorn::testing
