#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"

namespace vorn {

// The devices a module may use: (backend name, device id) pairs, or in
// any-device mode one device id valid for whatever backend a model asks for.
// Backend names are stored resolved (an alias becomes its backend's name).
class VORN_API DevManager {
 public:
  class DevManagerImpl;

  DevManager();
  DevManager(const DevManager& other);
  DevManager(DevManager&& other) noexcept;
  explicit DevManager(const std::shared_ptr<DevManagerImpl>& impl);
  DevManager& operator=(const DevManager& other);
  DevManager& operator=(DevManager&& other) noexcept;
  virtual ~DevManager();

  std::shared_ptr<DevManagerImpl>& impl() { return impl_; }
  const std::shared_ptr<DevManagerImpl>& impl() const { return impl_; }
  const std::shared_ptr<DevManagerImpl>& Impl() const { return impl_; }

  // Devices `ids` of one backend; repeated ids are dropped. An empty backend
  // name means the default backend.
  static DevManager Create(const std::vector<int>& ids, const std::string& backend = "");
  // Explicit (backend, device id) pairs.
  static DevManager Create(const std::vector<std::pair<std::string, int>>& devices);
  static DevManager Create(int id, const std::string& backend = "");
  static DevManager CreateSingleAnyDev(int id);

  // INVALID_ARGUMENT when a backend cannot report its devices or an id is not
  // below its device count; UNINITIALIZED without implementation.
  Status GetInitStatus() const;
  // GetInitStatus() and, in addition, asks every device interface whether it
  // knows the device.
  Status Verify() const;
  int DevCount() const;

  bool operator==(const DevManager& other) const;
  bool operator!=(const DevManager& other) const { return !(*this == other); }

  // The first `n` devices of `backend`, or a manager without implementation
  // when there are not exactly that many.
  DevManager GetSubDevManager(int n, const std::string& backend) const;
  // One device per name of `backends`, each device taken once, or a manager
  // without implementation when a name finds no device left.
  DevManager GetSubDevManager(const std::vector<std::string>& backends) const;

 private:
  std::shared_ptr<DevManagerImpl> impl_;
};

}  // namespace vorn
