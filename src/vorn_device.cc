/*
 * Reads how many devices a backend has: the name is normalised, validated and resolved in that
 * order, and an invalid name or a missing device API gives -1 instead of a count.
 */
#include "vorn/vorn_device.h"

#include "vorn_backend.h"
#include "vorn_check.h"

namespace vorn {

int64_t GetDeviceNum(const std::string& backend) {
  const std::string name = binary::BackendFactory::GetValidBackendName(backend);
  VORN_CHECK_ERR(binary::BackendFactory::IsValidBackend(name), -1);
  binary::BackendFactory* factory = binary::BackendFactory::Instance();
  const std::string resolved = factory->ResolveBackendName(name);
  std::shared_ptr<binary::DeviceBase> api = factory->GetDeviceAPI_(resolved);
  if (api == nullptr) {
    return -1;
  }
  return api->GetDeviceNum();
}

}  // namespace vorn
