#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn/vorn_dev_manager.h"

namespace vorn {

class DevManager::DevManagerImpl {
 public:
  using Dev = std::pair<std::string, int>;

  // Devices `ids` of `backend` (resolved); a non-empty name whose device count
  // cannot be read marks the manager invalid.
  DevManagerImpl(const std::vector<int>& ids, const std::string& backend);
  // Explicit pairs, each backend resolved on its own.
  explicit DevManagerImpl(const std::vector<Dev>& devices);
  // Any-device mode.
  static std::shared_ptr<DevManagerImpl> CreateAnyDev(int id);

  // Sorted by backend name, then id.
  const std::set<Dev>& DevSet() const { return dev_set_; }
  // Insertion order.
  const std::vector<Dev>& DevList() const { return dev_list_; }
  int32_t AnyDevId() const { return any_dev_id_; }
  bool IsAnyDev() const { return any_dev_id_ != -1; }
  bool Invalid() const { return invalid_; }

  Status CheckDev() const;

 private:
  DevManagerImpl() = default;
  void Add(const std::string& backend, int id);

  std::set<Dev> dev_set_;
  std::vector<Dev> dev_list_;
  int32_t any_dev_id_ = -1;
  bool invalid_ = false;
};

}  // namespace vorn
