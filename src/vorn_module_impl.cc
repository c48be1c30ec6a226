/*
 * Holds the base class defaults, a core number of -1 and an empty memory list, for implementations
 * that do not override them.
 */
#include "vorn_module_impl.h"

namespace vorn {

Module::ModuleImpl::~ModuleImpl() = default;

int64_t Module::ModuleImpl::GetCoreNum() { return -1; }

const std::vector<uint64_t>& Module::ModuleImpl::GetMemSize() {
  static const std::vector<uint64_t> none;
  return none;
}

}  // namespace vorn
