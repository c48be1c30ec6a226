/*
 * Passes both forms of LoadModelInfo to the binary reader, which answers with an empty string when
 * it fails; no loaded module is involved.
 */
#include "vorn/vorn_module.h"
#include "vorn_model_info.h"

namespace vorn {

std::string Module::LoadModelInfo(const std::string& filename) {
  return binary::LoadModelInfoFromFile(filename);
}

std::string Module::LoadModelInfo(const void* data, size_t size) {
  return binary::LoadModelInfoFromMem(data, size);
}

}  // namespace vorn
