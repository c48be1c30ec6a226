/*
 * Keeps a list of (backend, device id) pairs, checks them against the devices the backends report,
 * and carves smaller managers out of it. Construction resolves the names and reports no error; a
 * bad backend or id shows up when GetInitStatus or Verify is called. A manager without an impl is
 * the empty one, which the sub-manager functions also return when a request cannot be met.
 * Any-device mode holds just an id and no pairs, so most functions handle it before they look at
 * the pairs.
 */
#include "vorn/vorn_dev_manager.h"

#include <algorithm>

#include "vorn/vorn_device.h"
#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_dev_manager_impl.h"

namespace vorn {

namespace {

std::string Resolve(const std::string& backend) {
  return binary::BackendFactory::Instance()->ResolveBackendName(backend);
}

}  // namespace

// The count is probed here because with no ids there would be no pair for CheckDev to fail on; the
// flag carries the bad name there instead. An empty name skips the probe, and its resolved backend
// is checked through the pairs.
DevManager::DevManagerImpl::DevManagerImpl(const std::vector<int>& ids,
                                           const std::string& backend) {
  const std::string name = Resolve(backend);
  if (!backend.empty() && GetDeviceNum(name) < 0) {
    invalid_ = true;
  }
  for (int id : ids) {
    Add(name, id);
  }
}

DevManager::DevManagerImpl::DevManagerImpl(const std::vector<Dev>& devices) {
  for (const Dev& dev : devices) {
    Add(Resolve(dev.first), dev.second);
  }
}

std::shared_ptr<DevManager::DevManagerImpl> DevManager::DevManagerImpl::CreateAnyDev(int id) {
  // Plain `new`, since std::make_shared cannot reach the private default constructor.
  std::shared_ptr<DevManagerImpl> impl(new DevManagerImpl());
  // -1 marks the mode as off, so passing it as the id yields an ordinary manager without devices.
  impl->any_dev_id_ = id;
  return impl;
}

void DevManager::DevManagerImpl::Add(const std::string& backend, int id) {
  // The set decides whether a pair is new, and the list then records it in order of first
  // appearance: ids {1, 0, 1} give the list 1, 0 and the set 0, 1.
  if (dev_set_.insert(Dev(backend, id)).second) {
    dev_list_.emplace_back(backend, id);
  }
}

// An id passes when it is below the backend's count: with two devices, 1 passes and 2 fails. A
// manager with no pairs and no invalid mark passes as well.
Status DevManager::DevManagerImpl::CheckDev() const {
  if (IsAnyDev()) {
    return Status::OK;
  }
  if (invalid_) {
    return Status::INVALID_ARGUMENT;
  }
  for (const Dev& dev : dev_set_) {
    const int64_t dev_num = GetDeviceNum(dev.first);
    // Comes before the id test, so that a failed count of -1 is reported as such and not as a bad
    // id.
    VORN_CHECK_ERR(dev_num >= 0, Status::INVALID_ARGUMENT, "get device number failed for ",
                   dev.first);
    VORN_CHECK_ERR(dev.second < dev_num, Status::INVALID_ARGUMENT, "device id ", dev.second,
                   " is invalid for ", dev.first);
  }
  return Status::OK;
}

DevManager::DevManager() = default;
// Copies share one impl, so nothing may change it once a manager holds it.
DevManager::DevManager(const DevManager& other) = default;
DevManager::DevManager(DevManager&& other) noexcept = default;
DevManager::DevManager(const std::shared_ptr<DevManagerImpl>& impl) : impl_(impl) {}
DevManager& DevManager::operator=(const DevManager& other) = default;
DevManager& DevManager::operator=(DevManager&& other) noexcept = default;
DevManager::~DevManager() = default;

DevManager DevManager::Create(const std::vector<int>& ids, const std::string& backend) {
  return DevManager(std::make_shared<DevManagerImpl>(ids, backend));
}

DevManager DevManager::Create(const std::vector<std::pair<std::string, int>>& devices) {
  return DevManager(std::make_shared<DevManagerImpl>(devices));
}

DevManager DevManager::Create(int id, const std::string& backend) {
  return Create(std::vector<int>{id}, backend);
}

DevManager DevManager::CreateSingleAnyDev(int id) {
  return DevManager(DevManagerImpl::CreateAnyDev(id));
}

Status DevManager::GetInitStatus() const {
  return impl_ ? impl_->CheckDev() : Status::UNINITIALIZED;
}

// Goes further than GetInitStatus: after the count checks, each backend's device API must exist
// and accept the id.
Status DevManager::Verify() const {
  if (!impl_) {
    return Status::UNINITIALIZED;
  }
  if (impl_->IsAnyDev()) {
    return Status::OK;
  }
  const Status status = impl_->CheckDev();
  if (status != Status::OK) {
    return status;
  }
  binary::BackendFactory* factory = binary::BackendFactory::Instance();
  for (const DevManagerImpl::Dev& dev : impl_->DevSet()) {
    const int64_t dev_num = GetDeviceNum(dev.first);
    const int dev_id = dev.second;
    VORN_CHECK_ERR(dev_num >= 0, Status::INVALID_ARGUMENT, "get device number failed for ",
                   dev.first);
    VORN_CHECK_ERR(dev_id < dev_num, Status::INVALID_ARGUMENT, "device id ", dev_id,
                   " is invalid for ", dev.first);
    const std::string name = factory->ResolveBackendName(dev.first);
    std::shared_ptr<binary::DeviceBase> api = factory->GetDeviceAPI_(name);
    if (api == nullptr || !api->IsValidDevice(dev_id)) {
      return Status::INVALID_ARGUMENT;
    }
  }
  return Status::OK;
}

int DevManager::DevCount() const {
  if (!impl_) {
    return 0;
  }
  if (impl_->IsAnyDev()) {
    return 1;
  }
  return static_cast<int>(impl_->DevSet().size());
}

// Order counts: ids {0, 1} and {1, 0} give equal sets but different lists, so the managers differ.
bool DevManager::operator==(const DevManager& other) const {
  if (!impl_ || !other.impl_) {
    return !impl_ && !other.impl_;
  }
  return impl_->DevSet() == other.impl_->DevSet() && impl_->DevList() == other.impl_->DevList();
}

// Takes the first n devices of the backend in insertion order, or gives an empty manager if there
// are fewer. From A:0, B:0, A:1, a request for two of A gives A:0 and A:1, and for three gives the
// empty manager.
DevManager DevManager::GetSubDevManager(int n, const std::string& backend) const {
  if (!impl_) {
    return DevManager();
  }
  const std::string name = Resolve(backend);
  // Here `n` is not consulted: the stored id becomes one concrete device of the named backend.
  if (impl_->IsAnyDev()) {
    return Create(impl_->AnyDevId(), name);
  }
  // Asking for no devices (or fewer) is not a request any caller can mean.
  if (n <= 0) {
    return DevManager();
  }
  std::vector<int> ids;
  for (const DevManagerImpl::Dev& dev : impl_->DevList()) {
    if (dev.first != name) {
      continue;
    }
    ids.push_back(dev.second);
    if (static_cast<int64_t>(ids.size()) >= n) {
      break;
    }
  }
  if (static_cast<int64_t>(ids.size()) != n) {
    return DevManager();
  }
  return Create(ids, name);
}

DevManager DevManager::GetSubDevManager(const std::vector<std::string>& backends) const {
  if (!impl_) {
    return DevManager();
  }
  // A copy, because picked devices are erased below and the impl is shared.
  std::vector<DevManagerImpl::Dev> available = impl_->DevList();
  std::vector<DevManagerImpl::Dev> picked;
  for (const std::string& backend : backends) {
    const std::string name = Resolve(backend);
    auto iter = std::find_if(available.begin(), available.end(),
                             [&name](const DevManagerImpl::Dev& dev) { return dev.first == name; });
    if (iter != available.end()) {
      picked.emplace_back(name, iter->second);
      // Erasing lets a repeated backend name take the next device: {A, A} needs two devices of A.
      available.erase(iter);
    }
  }
  DevManager result = Create(picked);
  // A name that found no device leaves the count short, and the whole request is then dropped
  // rather than partly met.
  if (static_cast<size_t>(result.DevCount()) != backends.size()) {
    return DevManager();
  }
  return result;
}

}  // namespace vorn
