#include "vorn_weight_manager_impl.h"

#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_dev_manager_impl.h"

namespace vorn {

namespace {

bool HasDevices(const DevManager& dev_manager) {
  return dev_manager.impl() != nullptr && !dev_manager.impl()->DevList().empty();
}

bool SameDevSet(const DevManager& a, const DevManager& b) {
  return a.impl() != nullptr && b.impl() != nullptr && a.impl()->DevSet() == b.impl()->DevSet();
}

}  // namespace

Status WeightManagerPool::Init(const DevManager& dev_manager) {
  if (dev_manager.impl() == nullptr) {
    return OK;
  }
  for (const auto& [backend, device_id] : dev_manager.impl()->DevList()) {
    std::shared_ptr<binary::WeightManagerBase> weight_manager =
        binary::BackendFactory::CreateWeightManager(backend, device_id);
    VORN_CHECK_ERR(weight_manager, INVALID_ARGUMENT);
    weight_managers_.push_back(std::move(weight_manager));
  }
  return OK;
}

WeightManagerImpl::WeightManagerImpl(const DevManager& dev_manager) : dev_manager_(dev_manager) {}

WeightManagerImpl::~WeightManagerImpl() = default;

Status WeightManagerImpl::FillPool() {
  VORN_CHECK_OK(weight_manager_pool_.Init(dev_manager_));
  return OK;
}

// A single-device module reads entry 0 of the pool and uploads its weights
// through it, so the pool must not stay empty, nor serve another backend's
// device.
Status WeightManagerImpl::CheckAndCreate(const std::string& backend_name) {
  if (weight_manager_pool_.Empty()) {
    VORN_CHECK_ERR(HasDevices(dev_manager_), INVALID_ARGUMENT,
                   "the weight manager has no device for", backend_name);
    VORN_CHECK_ERR(dev_manager_.impl()->DevList().front().first == backend_name, INVALID_ARGUMENT,
                   "the weight manager's first device is not one of", backend_name);
    return FillPool();
  }
  VORN_CHECK_ERR(dev_manager_.impl()->DevSet().size() == 1, INVALID_ARGUMENT);
  VORN_CHECK_ERR(dev_manager_.impl()->DevSet().begin()->first == backend_name, INVALID_ARGUMENT);
  return OK;
}

// A pool whose filling failed part-way keeps the managers made before the
// failure; it serves no container, whose executors read one entry per device.
Status WeightManagerImpl::CheckAndCreate(const DevManager& dev_manager) {
  if (weight_manager_pool_.Empty()) {
    return FillPool();
  }
  VORN_CHECK_ERR(SameDevSet(dev_manager_, dev_manager), INVALID_ARGUMENT);
  VORN_CHECK_ERR(GetWeightManagers().size() == dev_manager_.impl()->DevList().size(),
                 INVALID_ARGUMENT, "the weight managers of this device set were not all made");
  return OK;
}

}  // namespace vorn
