/*
 * Keeps one registry of backend creators and turns names into backends, devices and weight
 * managers. ResolveBackendName settles a name in the order forced name, alias, default.
 * FindCreator searches factory_map_ alone, so an alias must be resolved before it gets there. It
 * holds the mutex just for the lookup, and the creator's functions run after the lock is released.
 */
#include "vorn_backend.h"

#include <cstdlib>
#include <optional>

#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_utils.h"
#include "vorn_weight_manager.h"

namespace vorn::binary {

namespace {

constexpr const char* kBuiltinDefaultBackend = "Ra5VsaBackend";

// The variable is read on the first call and copied, because later environment changes may
// invalidate the pointer from getenv. nullopt means unset.
const std::optional<std::string>& DefaultBackendEnv() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const char* text = std::getenv("VORN_BACKEND");
    if (text == nullptr) {
      return std::nullopt;
    }
    return std::string(text);
  }();
  return value;
}

}  // namespace

bool BackendCreator::Valid() const {
  VORN_CHECK_ERR(backend_fn, false);
  VORN_CHECK_ERR(weight_manager_fn, false);
  VORN_CHECK_ERR(get_device, false);
  return true;
}

// Registering an alias again redirects it to this creator's name. Returns the creator itself so
// that calls can be chained.
BackendCreator& BackendCreator::RegisterAlias(const std::string& alias) {
  BackendFactory* factory = BackendFactory::Instance();
  std::lock_guard<std::mutex> lock(factory->mutex_);
  factory->alias_map_[alias] = name;
  return *this;
}

BackendFactory* BackendFactory::Instance() {
  static BackendFactory factory;
  return &factory;
}

const char* BackendFactory::GetDefaultBackendName() {
  const std::optional<std::string>& env = DefaultBackendEnv();
  if (!env.has_value()) {
    return kBuiltinDefaultBackend;
  }
  // The returned pointer refers to this string, so it has to outlive the call.
  static const std::string kept = *env;
  VORN_LOG(kWarn) << "Using "
                  << "VORN_BACKEND"
                  << " = " << kept << " as default backend";
  return kept.c_str();
}

std::string BackendFactory::GetForceBackendName() {
  std::string name = GetEnv("VORN_FORCE_BACKEND", "");
  if (!name.empty()) {
    VORN_LOG(kWarn) << "Force using VORN_FORCE_BACKEND = " << name << " as only backend";
  }
  return name;
}

// The registry's maps are read under the mutex as well: registrations normally
// all happen while the library loads, but backends registered later (the
// tests register theirs at run time) stay safe to look up.
const std::string& BackendFactory::ResolveBackendName(const std::string& name) {
  // Evaluated once; a forced name then overrides every requested name, aliases included.
  static const std::string forced = GetForceBackendName();
  if (!forced.empty()) {
    return forced;
  }
  if (!name.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto alias = alias_map_.find(name);
    // An alias is followed one step, not through a chain. Without one, the result refers to the
    // caller's own string and lives no longer than that.
    return alias != alias_map_.end() ? alias->second : name;
  }
  static const std::string default_name = GetDefaultBackendName();
  VORN_LOG(kWarn) << "Empty backend name, use " << default_name << " instead.";
  return default_name;
}

// Returns an empty string for an unknown name. A valid alias comes back as the alias, not as the
// backend it stands for, and a forced name is not considered.
std::string BackendFactory::GetValidBackendName(const std::string& name) {
  if (name.empty()) {
    std::string default_name = GetDefaultBackendName();
    return IsValidBackend(default_name) ? default_name : std::string();
  }
  return IsValidBackend(name) ? name : std::string();
}

bool BackendFactory::IsValidBackend(std::string name) {
  BackendFactory* factory = Instance();
  std::lock_guard<std::mutex> lock(factory->mutex_);
  // An alias counts as valid without a check that its target is registered.
  return factory->factory_map_.count(name) != 0 || factory->alias_map_.count(name) != 0;
}

// The shared pointer keeps the creator alive for the caller after the mutex is released.
std::shared_ptr<BackendCreator> BackendFactory::FindCreator(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto iter = factory_map_.find(name);
  VORN_CHECK_ERR(iter != factory_map_.end(), nullptr, "Invalid backend name ", name);
  return iter->second;
}

std::shared_ptr<DeviceBase> BackendFactory::GetDeviceAPI_(const std::string& name) {
  std::shared_ptr<BackendCreator> creator = FindCreator(name);
  if (creator == nullptr) {
    return nullptr;
  }
  return creator->get_device();
}

BackendBase* BackendFactory::Create_(const std::string& name) {
  std::shared_ptr<BackendCreator> creator = FindCreator(name);
  if (creator == nullptr) {
    return nullptr;
  }
  if (creator->backend_fn == nullptr) {
    // The outcome is already known to be false; the call is made for what its checks do on
    // failure.
    creator->Valid();
    return nullptr;
  }
  // Owned until the entry is known to be complete, so a refused backend is
  // deleted rather than leaked.
  std::unique_ptr<BackendBase> backend(creator->backend_fn());
  if (backend == nullptr) {
    return nullptr;
  }
  // The backend shares ownership of its creator from here on. The local pointer is empty after the
  // move, so the next check goes through the backend.
  backend->creator_ = std::move(creator);
  VORN_CHECK_ERR(backend->creator_->Valid(), nullptr);
  return backend.release();
}

// A backend function is not required here, so an entry without one can still supply a weight
// manager. The caller owns the returned pointer.
WeightManagerBase* BackendFactory::CreateWeightManager_(const std::string& name, int device_id) {
  std::shared_ptr<BackendCreator> creator = FindCreator(name);
  if (creator == nullptr) {
    return nullptr;
  }
  VORN_CHECK_ERR(creator->weight_manager_fn, nullptr);
  VORN_CHECK_ERR(creator->get_device, nullptr);
  std::shared_ptr<DeviceBase> device = creator->get_device();
  return creator->weight_manager_fn(device, device_id);
}

std::shared_ptr<WeightManagerBase> BackendFactory::CreateWeightManager(const std::string& name,
                                                                       int device_id) {
  BackendFactory* factory = Instance();
  // Copied, because the returned reference may point at `name` or into the alias map.
  const std::string resolved = factory->ResolveBackendName(name);
  WeightManagerBase* manager = factory->CreateWeightManager_(resolved, device_id);
  if (manager == nullptr) {
    return nullptr;
  }
  return std::shared_ptr<WeightManagerBase>(manager);
}

}  // namespace vorn::binary
