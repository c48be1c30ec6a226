#include "module_backend.h"

#include <algorithm>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "vorn_backend.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {

namespace {

TrackedLocalBackend*& LastBackend() {
  static TrackedLocalBackend* last = nullptr;
  return last;
}

}  // namespace

TrackedLocalBackend::TrackedLocalBackend() { LastBackend() = this; }

TrackedLocalBackend::~TrackedLocalBackend() {
  if (LastBackend() == this) {
    LastBackend() = nullptr;
  }
}

TrackedLocalBackend* TrackedLocalBackend::Last() { return LastBackend(); }

Status BoundedFakeDevice::CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size,
                                       int device_id, const std::string& buf_type) {
  if (size > kMemoryBytes) {
    return RESOURCE_EXHAUSTED;
  }
  return FakeDevice::CreateBuffer(container, size, device_id, buf_type);
}

Status IdleLocalBackend::LaunchKernel(const std::vector<uint64_t>& /*params*/, void* /*stream*/) {
  return OK;
}

template <typename Backend>
std::shared_ptr<FakeDevice> RegisterModuleBackend(const std::string& name, int64_t device_num,
                                                  int64_t core_num) {
  auto device = std::make_shared<BoundedFakeDevice>(device_num);
  auto holder = std::make_shared<std::shared_ptr<binary::DeviceBase>>(device);
  std::shared_ptr<binary::BackendCreator>& creator =
      binary::BackendFactory::Instance()->Register<Backend>(name);
  creator->get_device = [holder]() -> std::shared_ptr<binary::DeviceBase>& { return *holder; };
  creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>& dev,
                                  int device_id) -> binary::WeightManagerBase* {
    return new FakeWeightManager(dev, device_id);
  };
  creator->core_num = core_num;
  if (name == kModuleBackend) {
    creator->RegisterAlias(kModuleBackendAlias);
  }
  return device;
}

template std::shared_ptr<FakeDevice> RegisterModuleBackend<TrackedLocalBackend>(const std::string&,
                                                                                int64_t, int64_t);
template std::shared_ptr<FakeDevice> RegisterModuleBackend<IdleLocalBackend>(const std::string&,
                                                                             int64_t, int64_t);

ModelBytes::ModelBytes(const std::vector<uint8_t>& bytes)
    : words_(bytes.size() / sizeof(uint64_t) + 1), size_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data());
}

Status BuildSampleBytes(const std::string& name, std::vector<uint8_t>* out, std::string* error) {
  tools::ModelSpec spec;
  const Status status = tools::MakeSampleModel(name, &spec, error);
  if (status != OK) {
    return status;
  }
  spec.Target(kModuleBackendAlias);
  return tools::BuildModel(spec, out, error);
}

}  // namespace vorn::testing
