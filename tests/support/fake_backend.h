#pragma once

// The backend and weight manager that RegisterFakeBackend puts into the
// registry with the fake device: the library's own base classes, with the
// device-dependent parts done on the fake device and the base state opened
// for tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn_backend.h"
#include "vorn_weight_manager.h"

namespace vorn::testing {

// The base's work and nothing of its own: Init reports `init_result`, Execute
// and SyncDone do nothing.
class FakeBackend : public binary::BackendBase {
 public:
  using BackendBase::Init;
  Status Init(const std::shared_ptr<binary::ModelManager>& model) override;
  Status Execute(void* stream, int64_t rounds) override;
  Status SyncDone(void* stream) override;

  using BackendBase::InitBase;

  using BackendBase::attrs_;
  using BackendBase::core_num_;
  using BackendBase::ext_cfg_;
  using BackendBase::shared_workspace_;
  using BackendBase::tile_num_;
  using BackendBase::weight_manager_;
  using BackendBase::workspaces_;
  using BackendBase::workspaces_size_;

  Status init_result = Status::OK;
  int init_calls = 0;
};

// Blocks are "reserved" buffers of the device interface, handed out under
// their device address and filled through HostToDevice, as a chip family's
// manager does.
class FakeWeightManager : public binary::WeightManagerBase {
 public:
  FakeWeightManager(std::shared_ptr<binary::DeviceBase> device, int device_id)
      : WeightManagerBase(std::move(device), device_id) {}
  ~FakeWeightManager() override;

  bool AllocMem(uint64_t* addr, uint64_t size) override;
  bool FreeMem(uint64_t addr, uint64_t size) override;
  bool CopyToDev(const void* host, uint64_t addr, uint64_t size) override;

  // The blocks FreeMem was given, in order.
  std::vector<MemBlock> Freed() const;

 private:
  mutable std::mutex freed_mutex_;
  std::vector<MemBlock> freed_;
  std::vector<std::pair<uint64_t, Buffer>> buffers_;
};

// Registers `Backend` under `name` (and `alias`, unless empty) over `device`,
// with a FakeWeightManager for its weights.
template <typename Backend>
void RegisterFakeBackendOver(std::shared_ptr<binary::DeviceBase> device, const std::string& name,
                             const std::string& alias, int64_t core_num) {
  auto holder = std::make_shared<std::shared_ptr<binary::DeviceBase>>(std::move(device));
  std::shared_ptr<binary::BackendCreator>& creator =
      binary::BackendFactory::Instance()->Register<Backend>(name);
  creator->get_device = [holder]() -> std::shared_ptr<binary::DeviceBase>& { return *holder; };
  creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>& dev,
                                  int device_id) -> binary::WeightManagerBase* {
    return new FakeWeightManager(dev, device_id);
  };
  creator->core_num = core_num;
  if (!alias.empty()) {
    creator->RegisterAlias(alias);
  }
}

}  // namespace vorn::testing
