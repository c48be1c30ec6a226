#pragma once

// The module implementation of a single-device model: one backend on one
// device, the module's stream, and the input and output containers that
// present the model's tensors under their public names.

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
#include "vorn_single_module_container.h"

namespace vorn {

namespace binary {
class BackendBase;
}

class WeightManagerImpl;

// Operations on the inputs and outputs take no lock and do not wait for a
// submitted run: callers serialise calls on one module and synchronise (or
// run with `sync`) before they read outputs. A module whose load failed
// stays usable as a handle: every operation that needs the loaded model
// refuses with UNINITIALIZED (or an empty result) and an error line.
class SingleModule : public Module::ModuleImpl {
 public:
  using TensorContainer = ::vorn::TensorContainer;

  SingleModule();
  ~SingleModule() override;

  // Binds the stream, builds both containers and allocates the backend's
  // buffers; sets inited_ and status_ at its successful end.
  Status Init(const Module::Option& option) override;
  Status LoadModel(const std::shared_ptr<binary::RawData<uint8_t>>& model_bin,
                   const Module::Option& option) override;
  // Submits under the stream's lock; the lock is released before `sync`
  // waits.
  Status Run(bool sync, const Module::RunOption& option) override;
  Status Sync() override;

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
  std::vector<Buffer>& GetWorkspaces() override;
  Status SetInput(const std::string& name, const Tensor& tensor) override;
  Status SetDevInput(const std::string& name, const Tensor& tensor) override;
  Status SetDevOutput(const std::string& name, Tensor& tensor) override;
  Status SetStream(Stream& stream) override;
  int64_t GetCoreNum() override;
  const std::vector<uint64_t>& GetMemSize() override;

 private:
  // LoadModel and Init both finished.
  bool IsLoaded() const;
  void MakeContainers(bool input_use_reserved, bool inout_use_reserved, bool is_lazy_inout);
  // A device buffer for a merged input or output, in the reserved pool or the
  // default one, allocated at once or on first use.
  Status CreateIoBuffer(uint64_t size, Buffer& buffer, bool lazy, bool use_reserved) const;
  static std::string NameAt(const TensorContainer& container, int index);
  static TensorInfo InfoOf(TensorContainer& container, const std::string& name, const char* label);
  static void DumpOutput(const Tensor& host_tensor);

  Stream stream_;
  std::unique_ptr<binary::BackendBase> backend_;
  std::unique_ptr<TensorContainer> input_container_;
  std::unique_ptr<TensorContainer> output_container_;
  std::shared_ptr<WeightManagerImpl> weight_manager_impl_;
};

}  // namespace vorn
