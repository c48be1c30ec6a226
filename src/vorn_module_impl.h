#pragma once

// The implementation behind every Module, and the holder of the model bytes
// that loading hands to it.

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

namespace vorn {

namespace binary {

// Borrowed model bytes: the holder never frees them, so the caller of the
// loader keeps them alive while loading runs, and nothing reads them after.
template <typename T>
class RawData {
 public:
  const T* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

  void Reset(const T* data, uint64_t size) {
    size_ = size;
    data_ = std::shared_ptr<const T>(data, [](const T*) {});
  }

 private:
  std::shared_ptr<const T> data_;
  uint64_t size_ = 0;
};

}  // namespace binary

// Single-device and multi-device modules implement these operations; the
// order of the virtual operations is part of the interface.
class Module::ModuleImpl {
 public:
  ModuleImpl() = default;
  ModuleImpl(const ModuleImpl&) = delete;
  ModuleImpl& operator=(const ModuleImpl&) = delete;

  virtual ~ModuleImpl();
  // Sets inited_ and status_ at its successful end.
  virtual Status Init(const Module::Option& option) = 0;
  // Fills backend_name_, custom_msg_ and model_version_; model bytes are read
  // only until it returns.
  virtual Status LoadModel(const std::shared_ptr<binary::RawData<uint8_t>>& model_bin,
                           const Module::Option& option) = 0;
  virtual Status Run(bool sync, const Module::RunOption& option) = 0;
  virtual Status Sync() = 0;
  virtual Tensor GetInput(const std::string& name, Device device) = 0;
  virtual Status GetInput(const std::string& name, Tensor& tensor) = 0;
  virtual Tensor GetDevInput(const std::string& name) = 0;
  virtual TensorInfo GetInputInfo(const std::string& name) = 0;
  virtual std::string GetInputName(int index) = 0;
  virtual uint64_t GetInputNum() = 0;
  virtual Tensor GetOutput(const std::string& name, Device device) = 0;
  virtual Tensor GetOutput(const std::string& name) = 0;
  virtual Status GetOutput(const std::string& name, Tensor& tensor) = 0;
  virtual Tensor GetDevOutput(const std::string& name) = 0;
  virtual TensorInfo GetOutputInfo(const std::string& name) = 0;
  virtual uint64_t GetOutputNum() = 0;
  virtual std::string GetOutputName(int index) = 0;
  virtual std::vector<Buffer>& GetWorkspaces() = 0;
  virtual Status SetInput(const std::string& name, const Tensor& tensor) = 0;
  virtual Status SetDevInput(const std::string& name, const Tensor& tensor) = 0;
  // Host and device outputs alike.
  virtual Status SetDevOutput(const std::string& name, Tensor& tensor) = 0;
  virtual Status SetStream(Stream& stream) = 0;
  // -1: the implementation does not know.
  virtual int64_t GetCoreNum();
  // Weight, workspace, input and output bytes; empty when not known.
  virtual const std::vector<uint64_t>& GetMemSize();

  bool inited_ = false;
  Status status_ = UNINITIALIZED;
  std::string backend_name_;
  std::string custom_msg_;
  std::string model_version_;
};

}  // namespace vorn
