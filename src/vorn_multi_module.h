/*
 * Declares the implementation that Module::LoadModel picks when the bytes do not pass as a single
 * model but verify as a container. It overrides each pure virtual operation of ModuleImpl, which
 * is what allows it to be created at all. GetCoreNum and GetMemSize are left to the base class and
 * give -1 and an empty list.
 */
#pragma once

// The module implementation of a multi-device container.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_module.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_stream.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"
#include "vorn_module_impl.h"

namespace vorn {

// This build has no multi-device executor: LoadModel refuses every container
// with UNSUPPORTED, so the module never becomes loaded and every other
// operation refuses as well.
class MultiModule : public Module::ModuleImpl {
 public:
  MultiModule();
  ~MultiModule() override;

  Status Init(const Module::Option& option) override;
  // The facade keeps this object even when the load is refused, so later calls on that Module
  // arrive at the operations below and not at the facade's answers for an empty module.
  Status LoadModel(const std::shared_ptr<binary::RawData<uint8_t>>& model_bin,
                   const Module::Option& option) override;
  Status Run(bool sync, const Module::RunOption& option) override;
  Status Sync() override;
  // The facade's GetInput with a name alone arrives here too, with Device::ZRTL.
  Tensor GetInput(const std::string& name, Device device) override;
  Status GetInput(const std::string& name, Tensor& tensor) override;
  Tensor GetDevInput(const std::string& name) override;
  TensorInfo GetInputInfo(const std::string& name) override;
  std::string GetInputName(int index) override;
  uint64_t GetInputNum() override;
  Tensor GetOutput(const std::string& name, Device device) override;
  Tensor GetOutput(const std::string& name) override;
  Status GetOutput(const std::string& name, Tensor& tensor) override;
  Tensor GetDevOutput(const std::string& name) override;
  TensorInfo GetOutputInfo(const std::string& name) override;
  uint64_t GetOutputNum() override;
  std::string GetOutputName(int index) override;
  // Returns a reference, so even a refusal needs a vector that outlives the call.
  std::vector<Buffer>& GetWorkspaces() override;
  Status SetInput(const std::string& name, const Tensor& tensor) override;
  Status SetDevInput(const std::string& name, const Tensor& tensor) override;
  // Serves both SetOutput and SetDevOutput of the facade.
  Status SetDevOutput(const std::string& name, Tensor& tensor) override;
  Status SetStream(Stream& stream) override;

 private:
  Stream stream_;
};

}  // namespace vorn
