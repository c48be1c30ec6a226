#pragma once

// The first chip family's driver library: "cygzrtlrt_asic.so" on hardware,
// "libriscv.so" on the simulator platform, with the seventeen vsa_ entry
// points of vorn_vsa_api.h. One loader serves the whole process.

#include <memory>

#include "backend/vorn_dynamic_loader.h"
#include "vorn_vsa_api.h"

namespace vorn::binary::ra5 {

class DynamicLoader : public DynamicLoaderBase {
 public:
  DynamicLoader();

  VSA_API_FUNCTIONS(VORN_DRIVER_FUNCTION)
};

struct Ra5VsaApi {
  // The process's loader, made at the first call; a search that throws leaves
  // it unmade, and the next call tries again.
  static std::shared_ptr<DynamicLoader>& Global();
};

}  // namespace vorn::binary::ra5
