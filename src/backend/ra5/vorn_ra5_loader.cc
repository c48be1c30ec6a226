/*
 * Fixes this chip family's library names and builds its one loader at the first call to Global.
 */
#include "backend/ra5/vorn_ra5_loader.h"

namespace vorn::binary::ra5 {

DynamicLoader::DynamicLoader() : DynamicLoaderBase("cygzrtlrt_asic", "libriscv") {}

std::shared_ptr<DynamicLoader>& Ra5VsaApi::Global() {
  static std::shared_ptr<DynamicLoader> loader = std::make_shared<DynamicLoader>();
  return loader;
}

}  // namespace vorn::binary::ra5
