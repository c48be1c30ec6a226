/*
 * Builds the load options and changes them through setters that return the option, so calls can be
 * chained. The state lies in a shared OptionImpl: a copied Option refers to the same one, and a
 * setter called on either changes both. Setters reach it through Mutable, which makes new state
 * where a move has taken the old.
 */
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_module.h"
#include "vorn_module_option_impl.h"

namespace vorn {

Module::Option::Option(int device)
    : impl_(std::make_shared<OptionImpl>(DevManager::CreateSingleAnyDev(device))) {}

Module::Option::Option(const DevManager& devices) : impl_(std::make_shared<OptionImpl>(devices)) {}

// The device manager stays default-constructed here; only the weight manager is taken from the
// caller.
Module::Option::Option(WeightManager& weight_manager) : impl_(std::make_shared<OptionImpl>()) {
  impl_->weight_manager_ = weight_manager;
}

Module::Option::Option(const Option& other) = default;
Module::Option::Option(Option&& other) noexcept = default;
Module::Option& Module::Option::operator=(const Option& other) = default;
Module::Option& Module::Option::operator=(Option&& other) noexcept = default;
Module::Option::~Option() = default;

Module::Option::OptionImpl& Module::Option::Mutable() {
  // A moved-from option starts again with default values on device 0, not with its former
  // settings.
  if (!impl_) {
    impl_ = std::make_shared<OptionImpl>(DevManager::CreateSingleAnyDev(0));
  }
  return *impl_;
}

Module::Option& Module::Option::EnableIOLazyMode(bool on) {
  Mutable().io_lazy_mode_ = on;
  return *this;
}

Module::Option& Module::Option::EnableHostLazyLoading(bool on) {
  Mutable().host_lazy_loading_ = on;
  return *this;
}

Module::Option& Module::Option::EnableProfile(uint64_t value) {
  Mutable().profile_ = value;
  return *this;
}

Module::Option& Module::Option::SetDummyTensors(std::vector<std::string>& names) {
  std::vector<std::string>& dummies = Mutable().dummy_tensors_;
  if (&dummies != &names) {
    dummies = names;
  }
  return *this;
}

// The flag can only be switched on: once reserved memory was asked for, a
// later default-pool request does not take it back.
Module::Option& Module::Option::SetInOutDftMemType(const std::string& type) {
  if (type == "reserved") {
    Mutable().inout_use_reserved_ = true;
  }
  return *this;
}

Module::Option& Module::Option::SetModelOffset(uint64_t offset, uint64_t size) {
  // The window is stored unchecked, since the data length is not known yet; LoadModel tests it
  // against the real length.
  Mutable().model_offset_ = OptionImpl::ModelWindow(offset, size);
  return *this;
}

}  // namespace vorn
