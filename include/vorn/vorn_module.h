#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_dev_manager.h"
#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_stream.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"

namespace vorn {

class WeightManagerImpl;

// A loaded model. Copies share one implementation; the last copy frees it.
class VORN_API Module {
 public:
  class ModuleImpl;
  class WeightManager;

  // The load options. Copies share one set of options, so a setter called
  // through any copy is seen by all of them. Every setter returns the option
  // for chaining.
  class VORN_API Option {
   public:
    class OptionImpl;

    // Device `device` of whichever backend the model names. The three
    // constructors convert, so a device id, a device set or a weight manager
    // can stand wherever a load takes an option.
    Option(int device = 0);
    Option(const DevManager& devices);
    // Loads through a weight manager that other modules may share.
    Option(WeightManager& weight_manager);
    Option(const Option& other);
    Option(Option&& other) noexcept;
    Option& operator=(const Option& other);
    Option& operator=(Option&& other) noexcept;
    ~Option();

    // On (the default), the input and output buffers are allocated at their
    // first use.
    Option& EnableIOLazyMode(bool on);
    // Maps model files so that the pages of uploaded weights can be dropped.
    Option& EnableHostLazyLoading(bool on);
    Option& EnableProfile(uint64_t value);
    // Tensors whose buffers stay unallocated until something touches them.
    Option& SetDummyTensors(std::vector<std::string>& names);
    // "reserved" puts the input and output buffers in reserved memory; any
    // other text leaves the choice as it was.
    Option& SetInOutDftMemType(const std::string& type);
    // Loads the `size` bytes from `offset` of the data handed to the loader.
    Option& SetModelOffset(uint64_t offset, uint64_t size);

    // Null after the option was moved from.
    std::shared_ptr<OptionImpl>& impl() { return impl_; }
    const std::shared_ptr<OptionImpl>& impl() const { return impl_; }

   private:
    // A setter on a moved-from option starts it afresh with the defaults.
    OptionImpl& Mutable();

    std::shared_ptr<OptionImpl> impl_;
  };

  // The run options: rounds (default 1) and core mask (default 0). Copies
  // share them.
  class VORN_API RunOption {
   public:
    class RunOptionImpl;

    RunOption();
    RunOption(const RunOption& other);
    RunOption(RunOption&& other) noexcept;
    RunOption& operator=(const RunOption& other);
    RunOption& operator=(RunOption&& other) noexcept;
    ~RunOption();

    RunOption& Rounds(int64_t rounds);
    RunOption& CoreMask(int64_t core_mask);
    // The defaults after the option was moved from.
    int64_t GetRounds() const;
    int64_t GetCoreMask() const;

    std::shared_ptr<RunOptionImpl>& impl() { return impl_; }
    const std::shared_ptr<RunOptionImpl>& impl() const { return impl_; }

   private:
    RunOptionImpl& Mutable();

    std::shared_ptr<RunOptionImpl> impl_;
  };

  // The weight memory of a set of devices, shared by every module loaded with
  // it in its options: a weight that one of them uploaded is not uploaded
  // again. Copies share it.
  class VORN_API WeightManager {
   public:
    // Holds nothing: GetInitStatus() is UNINITIALIZED.
    WeightManager();
    WeightManager(const WeightManager& other);
    WeightManager(WeightManager&& other) noexcept;
    WeightManager& operator=(const WeightManager& other);
    WeightManager& operator=(WeightManager&& other) noexcept;
    ~WeightManager();

    // A manager for the devices of `devices`; the per-device managers are made
    // by the first load through it.
    static WeightManager CreateWeightManager(const DevManager& devices);
    // Device `device` of the default backend.
    static WeightManager CreateWeightManager(int device);

    Status GetInitStatus() const;

    std::shared_ptr<WeightManagerImpl>& impl() { return impl_; }
    const std::shared_ptr<WeightManagerImpl>& impl() const { return impl_; }

   private:
    std::shared_ptr<WeightManagerImpl> impl_;
  };

  // ---- loading. A model is verified as a single-device model, then as a
  // multi-device container; the bytes are read only while loading runs, so a
  // caller of LoadFromMem may free them once it returns. The constructors
  // keep the outcome in GetInitStatus() and operator bool.

  // Holds nothing: every operation gives its empty result.
  Module();
  explicit Module(const std::string& path, const Option& option = Option());
  Module(const void* data, size_t size, const Option& option = Option());
  Module(const Module& other);
  Module(Module&& other) noexcept;
  Module& operator=(const Module& other);
  Module& operator=(Module&& other) noexcept;
  ~Module();

  static Module LoadFromFile(const std::string& path, const Option& option = Option());
  static Module LoadFromMem(const void* data, size_t size, const Option& option = Option());
  // The model's description as prettified JSON text, read without loading it
  // onto a device; empty when the file or bytes hold no model. Lets
  // std::overflow_error (a quantisation value that is not finite) and
  // std::filesystem::filesystem_error (the file's existence test) through.
  static std::string LoadModelInfo(const std::string& filename);
  static std::string LoadModelInfo(const void* data, size_t size);
  // Replaces only this handle's implementation; other copies keep theirs. Data
  // that is refused before verification (null, outside the option's model
  // window, not 8-byte aligned, shorter than 8 bytes) leaves the handle as it
  // was; data that verifies as no model leaves it empty.
  Status LoadModel(const std::string& filename, const Option& option = Option());
  Status LoadModel(const void* data, size_t len, const Option& option = Option());

  // ---- running. Input and output calls take no lock and do not wait for a
  // run: run with `sync` (or call Sync) before reading outputs.
  Status Run(bool sync, const RunOption& option = RunOption());
  Status Sync();
  // Later runs use `stream`, which is bound to the module's device first.
  Status SetStream(Stream& stream);

  // A host tensor is copied in; a device tensor of the input's layout is
  // bound, one of another layout copied in through the host.
  Status SetInput(const std::string& name, const Tensor& tensor);
  // Binds a device tensor of exactly the input's description.
  Status SetDevInput(const std::string& name, const Tensor& tensor);
  // Both bind a device tensor of exactly the output's description.
  Status SetOutput(const std::string& name, Tensor& tensor);
  Status SetDevOutput(const std::string& name, Tensor& tensor);

  // The module's own device tensor: it follows later bindings of the name.
  Tensor GetInput(const std::string& name);
  // Copies into `tensor`: any layout on the host, the same layout on a device.
  Status GetInput(const std::string& name, Tensor& tensor);
  // A new handle over the input's device memory and description.
  Tensor GetDevInput(const std::string& name);
  // CPU: a new contiguous host copy; any other value: the module's device
  // tensor.
  Tensor GetOutput(const std::string& name, Device device);
  // A new contiguous host copy.
  Tensor GetOutput(const std::string& name);
  Status GetOutput(const std::string& name, Tensor& tensor);
  Tensor GetDevOutput(const std::string& name);

  // Public names: a ".y"/".uv" pair of model tensors is one YUV tensor named
  // after their base.
  TensorInfo GetInputInfo(const std::string& name);
  std::string GetInputName(int index);
  uint64_t GetInputNum() const;
  TensorInfo GetOutputInfo(const std::string& name);
  std::string GetOutputName(int index);
  uint64_t GetOutputNum() const;

  std::vector<Buffer>& GetWorkspaces();
  // -1 when not known.
  int64_t GetCoreNum() const;
  const std::vector<uint64_t>& GetMemSize();
  const std::string& GetBackendName();
  const std::string& GetModelVersion();
  std::string GetCustomMsg();

  // OK once a model is loaded.
  Status GetInitStatus() const;
  explicit operator bool() const;
  bool operator!() const;
  // Handles are equal when they share one implementation.
  bool operator==(const Module& other) const;
  bool operator!=(const Module& other) const;

  std::shared_ptr<ModuleImpl>& impl() { return impl_; }
  const std::shared_ptr<ModuleImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ModuleImpl> impl_;
};

// The names under which backends are registered (aliases left out), as
// they were at the first call.
VORN_API const std::vector<std::string>& GetSupportedBackend();

}  // namespace vorn
