/*
 * Creates weight managers and reports whether one is usable; only the CreateWeightManager
 * functions attach state, and copies share it.
 */
#include <memory>

#include "vorn/vorn_module.h"
#include "vorn_weight_manager_impl.h"

namespace vorn {

// Has no impl_, so GetInitStatus gives UNINITIALIZED and a load with such a manager does not take
// the load mutex.
Module::WeightManager::WeightManager() = default;
Module::WeightManager::WeightManager(const WeightManager& other) = default;
Module::WeightManager::WeightManager(WeightManager&& other) noexcept = default;
Module::WeightManager& Module::WeightManager::operator=(const WeightManager& other) = default;
Module::WeightManager& Module::WeightManager::operator=(WeightManager&& other) noexcept = default;
Module::WeightManager::~WeightManager() = default;

Module::WeightManager Module::WeightManager::CreateWeightManager(const DevManager& devices) {
  WeightManager manager;
  manager.impl_ = std::make_shared<WeightManagerImpl>(devices);
  return manager;
}

Module::WeightManager Module::WeightManager::CreateWeightManager(int device) {
  // Goes through the other overload, so that the state is made in one place.
  return CreateWeightManager(DevManager::Create(device, ""));
}

Status Module::WeightManager::GetInitStatus() const { return impl_ ? OK : UNINITIALIZED; }

}  // namespace vorn
