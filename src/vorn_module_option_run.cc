/*
 * Holds the options of one Run call in a shared RunOptionImpl, so copies of a RunOption see each
 * other's changes. Setters create the state again after a move, while getters fall back to the
 * defaults.
 */
#include <memory>

#include "vorn/vorn_module.h"
#include "vorn_module_option_impl.h"

namespace vorn {

Module::RunOption::RunOption() : impl_(std::make_shared<RunOptionImpl>()) {}
Module::RunOption::RunOption(const RunOption& other) = default;
Module::RunOption::RunOption(RunOption&& other) noexcept = default;
Module::RunOption& Module::RunOption::operator=(const RunOption& other) = default;
Module::RunOption& Module::RunOption::operator=(RunOption&& other) noexcept = default;
Module::RunOption::~RunOption() = default;

Module::RunOption::RunOptionImpl& Module::RunOption::Mutable() {
  if (!impl_) {
    impl_ = std::make_shared<RunOptionImpl>();
  }
  return *impl_;
}

Module::RunOption& Module::RunOption::Rounds(int64_t rounds) {
  Mutable().rounds_ = rounds;
  return *this;
}

Module::RunOption& Module::RunOption::CoreMask(int64_t core_mask) {
  Mutable().core_mask_ = core_mask;
  return *this;
}

int64_t Module::RunOption::GetRounds() const {
  // A temporary supplies the default, 1 round, so a const getter need not create state and the
  // value is written in one place.
  return impl_ ? impl_->rounds_ : RunOptionImpl().rounds_;
}

int64_t Module::RunOption::GetCoreMask() const {
  return impl_ ? impl_->core_mask_ : RunOptionImpl().core_mask_;
}

}  // namespace vorn
