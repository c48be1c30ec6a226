/*
 * Supplies the backend, device and model bytes that module tests load from. A tracked backend
 * notes itself in one file-local pointer on construction, so a test can reach an instance it did
 * not create. Registration puts the backend on a new memory-limited device and returns that
 * device; sample models are built for the alias.
 */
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
  // With A made and then B, destroying A must not clear the pointer to B.
  if (LastBackend() == this) {
    LastBackend() = nullptr;
  }
}

TrackedLocalBackend* TrackedLocalBackend::Last() { return LastBackend(); }

Status BoundedFakeDevice::CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size,
                                       int device_id, const std::string& buf_type) {
  // The limit is inclusive: a request of exactly 268435456 bytes still goes to the fake device.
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
  RegisterFakeBackendOver<Backend>(device, name, name == kModuleBackend ? kModuleBackendAlias : "",
                                   core_num);
  return device;
}

// The template body lives in this source file, so a further backend type needs its own
// instantiation to link.
template std::shared_ptr<FakeDevice> RegisterModuleBackend<TrackedLocalBackend>(const std::string&,
                                                                                int64_t, int64_t);
template std::shared_ptr<FakeDevice> RegisterModuleBackend<IdleLocalBackend>(const std::string&,
                                                                             int64_t, int64_t);

// The extra word gives even empty input some storage: 16 bytes take 3 words, 13 take 2.
ModelBytes::ModelBytes(const std::vector<uint8_t>& bytes)
    : words_(bytes.size() / sizeof(uint64_t) + 1), size_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data());
}

Status BuildSampleBytes(const std::string& name, std::vector<uint8_t>* out, std::string* error) {
  tools::ModelPlan plan;
  const Status status = tools::MakeSampleModel(name, &plan, error);
  if (status != OK) {
    return status;
  }
  // Must precede BuildModel, which writes the plan out as it stands.
  plan.Target(kModuleBackendAlias);
  return tools::BuildModel(plan, out, error);
}

}  // namespace vorn::testing
