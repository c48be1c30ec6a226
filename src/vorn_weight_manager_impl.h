#pragma once

// The weight managers behind a Module::WeightManager handle: one per device
// of a device set, made on first use and shared by every module loaded with
// the handle.

#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_dev_manager.h"
#include "vorn/vorn_status.h"
#include "vorn_weight_manager.h"

namespace vorn {

using WeightManagerList = std::vector<std::shared_ptr<binary::WeightManagerBase>>;

class WeightManagerPool {
 public:
  // Appends one manager per device of `dev_manager`, in insertion order; an
  // empty set appends nothing. Managers made before a failure stay.
  Status Init(const DevManager& dev_manager);

  bool Empty() const { return weight_managers_.empty(); }
  WeightManagerList& GetWeightManagers() { return weight_managers_; }

 private:
  WeightManagerList weight_managers_;
};

class WeightManagerImpl {
 public:
  explicit WeightManagerImpl(const DevManager& dev_manager);
  virtual ~WeightManagerImpl();

  // For a single-device model of `backend_name`: fills the pool on first use
  // from the stored set, whose first device must belong to that backend; a
  // filled pool must stand for exactly one device of it.
  Status CheckAndCreate(const std::string& backend_name);
  // For a multi-device container: fills the pool on first use from the stored
  // set; a filled pool must have been made for the same devices.
  Status CheckAndCreate(const DevManager& dev_manager);

  WeightManagerList& GetWeightManagers() { return weight_manager_pool_.GetWeightManagers(); }

 private:
  Status FillPool();

  WeightManagerPool weight_manager_pool_;
  DevManager dev_manager_;
};

}  // namespace vorn
