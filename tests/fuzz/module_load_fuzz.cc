// libFuzzer target of Module::LoadFromMem on the fake device: any bytes
// either load or are refused with one of the statuses loading gives for data
// from outside. A model that loads is run and has its inputs set and its
// outputs read. A crash, a sanitizer report, a leak, another status, or a
// misuse of the device (an address it never handed out, a range past an
// allocation) is a finding.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "module_backend.h"
#include "vorn/vorn_module.h"

namespace {

using vorn::Module;
using vorn::Status;

// Host copies are made only of tensors this small, to keep runs fast.
constexpr uint64_t kMaxCopyBytes = 1 << 20;

vorn::testing::FakeDevice& Device() {
  static const std::shared_ptr<vorn::testing::FakeDevice> device =
      vorn::testing::RegisterModuleBackend<vorn::testing::IdleLocalBackend>();
  return *device;
}

bool IsLoadResult(Status status) {
  return status == vorn::OK || status == vorn::INVALID_ARGUMENT || status == vorn::ERR_UNDEFINED ||
         status == vorn::UNSUPPORTED;
}

void SetInputs(Module& module) {
  for (uint64_t i = 0; i < module.GetInputNum(); ++i) {
    const std::string name = module.GetInputName(static_cast<int>(i));
    const vorn::TensorInfo info = module.GetInputInfo(name);
    if (info.GetInitStatus() == vorn::OK && info.MemSize() <= kMaxCopyBytes) {
      (void)module.SetInput(name, vorn::Tensor::CreateHostTensor(info.AsContiguous()));
    }
  }
}

void ReadOutputs(Module& module) {
  for (uint64_t i = 0; i < module.GetOutputNum(); ++i) {
    const std::string name = module.GetOutputName(static_cast<int>(i));
    if (module.GetOutputInfo(name).MemSize() <= kMaxCopyBytes) {
      (void)module.GetOutput(name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setenv("VORN_LOG_LEVEL", "-1", 1);
  Device();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vorn::testing::ModelBytes bytes(std::vector<uint8_t>(data, data + size));
  {
    Module module;
    const Status status = module.LoadModel(bytes.data(), bytes.size());
    if (!IsLoadResult(status) || static_cast<bool>(module) != (status == vorn::OK)) {
      std::abort();
    }
    if (status == vorn::OK) {
      SetInputs(module);
      (void)module.Run(true);
      ReadOutputs(module);
    }
  }
  if (!Device().TakeViolations().empty()) {
    std::abort();
  }
  Device().ClearCalls();
  return 0;
}
