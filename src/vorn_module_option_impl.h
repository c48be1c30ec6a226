#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/vorn_dev_manager.h"
#include "vorn/vorn_module.h"

namespace vorn {

// The shared state behind Module::Option. A load reads it during the module's
// LoadModel and Init only.
class Module::Option::OptionImpl {
 public:
  // (offset, size) of the model inside the data handed to the loader.
  using ModelWindow = std::pair<uint64_t, uint64_t>;

  OptionImpl() = default;
  explicit OptionImpl(DevManager dev_manager) : dev_manager_(std::move(dev_manager)) {}

  DevManager& MutableDevManager() { return dev_manager_; }

  DevManager dev_manager_;
  Module::WeightManager weight_manager_;
  bool inout_use_reserved_ = false;
  std::vector<std::string> dummy_tensors_;
  uint64_t profile_ = 0;
  bool io_lazy_mode_ = true;
  bool host_lazy_loading_ = false;
  std::optional<ModelWindow> model_offset_;
};

class Module::RunOption::RunOptionImpl {
 public:
  int64_t rounds_ = 1;
  int64_t core_mask_ = 0;
};

}  // namespace vorn
