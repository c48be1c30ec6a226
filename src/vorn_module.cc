/*
 * Forwards the public Module calls to the implementation behind impl_, and gives a fixed answer
 * when there is none: UNINITIALIZED for a status, an empty tensor, string or list, zero for the
 * input and output counts and -1 for the core number. Run and the setters write their log line
 * before that test, so a call on an empty module is still traced. LoadModel sets impl_, and copies
 * of a Module share it, so a tensor bound through one copy is bound for the others too.
 */
#include "vorn/vorn_module.h"

#include <string>
#include <vector>

#include "vorn_log.h"
#include "vorn_module_impl.h"
#include "vorn_stream_impl.h"

namespace vorn {

namespace {

// The results of an empty module that are handed out by reference; they live
// until the library unloads.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

std::vector<Buffer>& NoWorkspaces() {
  static std::vector<Buffer> none;
  return none;
}

const std::vector<uint64_t>& NoMemSize() {
  static const std::vector<uint64_t> none;
  return none;
}

// The description of a tensor in the facade's lines; a moved-from tensor has
// none to print.
struct TensorText {
  const Tensor& tensor;
};

std::ostream& operator<<(std::ostream& os, const TensorText& text) {
  if (text.tensor.impl()) {
    os << text.tensor.Info();
  }
  return os;
}

// The same device memory and description behind a handle of its own, so
// that the caller's handle does not follow later bindings of the name.
Tensor OwnHandle(const Tensor& tensor) {
  // A tensor whose status is not OK has no usable description or buffer to pass on, so the caller
  // gets a default Tensor instead.
  return tensor.GetInitStatus() == OK ? Tensor(tensor.Info(), tensor.Buffer()) : Tensor();
}

void* RawStream(const Stream& stream) {
  // A moved-from stream has no impl, and the log line then shows a null pointer rather than
  // failing.
  return stream.impl() ? stream.impl()->GetRawStream() : nullptr;
}

}  // namespace

Module::Module() = default;
// Copies the pointer, not the implementation. Loading again through one copy replaces that copy's
// impl_ only, and the other keeps the earlier model.
Module::Module(const Module& other) = default;
Module::Module(Module&& other) noexcept = default;
Module& Module::operator=(const Module& other) = default;
Module& Module::operator=(Module&& other) noexcept = default;
Module::~Module() = default;

Status Module::Run(bool sync, const RunOption& option) {
  VORN_LOG_TAG(kInfo, Module) << this << " Run sync : " << sync;
  return impl_ ? impl_->Run(sync, option) : UNINITIALIZED;
}

Status Module::Sync() { return impl_ ? impl_->Sync() : UNINITIALIZED; }

Status Module::SetStream(Stream& stream) {
  VORN_LOG_TAG(kInfo, Module) << this << " SetStream " << RawStream(stream);
  return impl_ ? impl_->SetStream(stream) : UNINITIALIZED;
}

Status Module::SetInput(const std::string& name, const Tensor& tensor) {
  VORN_LOG_TAG(kInfo, Module) << this << " SetInput [" << name << "] " << TensorText{tensor};
  return impl_ ? impl_->SetInput(name, tensor) : UNINITIALIZED;
}

Status Module::SetDevInput(const std::string& name, const Tensor& tensor) {
  VORN_LOG_TAG(kInfo, Module) << this << "SetDevInput [" << name << "] " << TensorText{tensor};
  return impl_ ? impl_->SetDevInput(name, tensor) : UNINITIALIZED;
}

// There is no host-output binding: outputs are always device tensors.
Status Module::SetOutput(const std::string& name, Tensor& tensor) {
  VORN_LOG_TAG(kInfo, Module) << this << "SetOutput [" << name << "] " << TensorText{tensor};
  // Takes the same path as SetDevOutput below, so the two public names differ only in their log
  // line.
  return impl_ ? impl_->SetDevOutput(name, tensor) : UNINITIALIZED;
}

Status Module::SetDevOutput(const std::string& name, Tensor& tensor) {
  VORN_LOG_TAG(kInfo, Module) << this << "SetDevOutput [" << name << "] " << TensorText{tensor};
  return impl_ ? impl_->SetDevOutput(name, tensor) : UNINITIALIZED;
}

Tensor Module::GetInput(const std::string& name) {
  // The implementation's form with a device is called here with Device::ZRTL fixed; GetOutput
  // without a device instead leaves the choice to the implementation.
  return impl_ ? impl_->GetInput(name, Device::ZRTL) : Tensor();
}

Status Module::GetInput(const std::string& name, Tensor& tensor) {
  return impl_ ? impl_->GetInput(name, tensor) : UNINITIALIZED;
}

Tensor Module::GetDevInput(const std::string& name) {
  // OwnHandle wraps the result in a new handle, so binding another tensor to this name later does
  // not change what the caller holds.
  return impl_ ? OwnHandle(impl_->GetDevInput(name)) : Tensor();
}

Tensor Module::GetOutput(const std::string& name, Device device) {
  return impl_ ? impl_->GetOutput(name, device) : Tensor();
}

Tensor Module::GetOutput(const std::string& name) {
  return impl_ ? impl_->GetOutput(name) : Tensor();
}

Status Module::GetOutput(const std::string& name, Tensor& tensor) {
  return impl_ ? impl_->GetOutput(name, tensor) : UNINITIALIZED;
}

Tensor Module::GetDevOutput(const std::string& name) {
  return impl_ ? OwnHandle(impl_->GetDevOutput(name)) : Tensor();
}

TensorInfo Module::GetInputInfo(const std::string& name) {
  return impl_ ? impl_->GetInputInfo(name) : TensorInfo();
}

std::string Module::GetInputName(int index) {
  return impl_ ? impl_->GetInputName(index) : std::string();
}

uint64_t Module::GetInputNum() const { return impl_ ? impl_->GetInputNum() : 0; }

TensorInfo Module::GetOutputInfo(const std::string& name) {
  return impl_ ? impl_->GetOutputInfo(name) : TensorInfo();
}

std::string Module::GetOutputName(int index) {
  return impl_ ? impl_->GetOutputName(index) : std::string();
}

uint64_t Module::GetOutputNum() const { return impl_ ? impl_->GetOutputNum() : 0; }

std::vector<Buffer>& Module::GetWorkspaces() {
  // Both arms are lvalues of one type, so the reference is to a lasting vector and not to a
  // temporary copy. NoWorkspaces must keep returning a reference for this to hold.
  return impl_ ? impl_->GetWorkspaces() : NoWorkspaces();
}

int64_t Module::GetCoreNum() const { return impl_ ? impl_->GetCoreNum() : -1; }

const std::vector<uint64_t>& Module::GetMemSize() {
  return impl_ ? impl_->GetMemSize() : NoMemSize();
}

// Returned by reference into the implementation, so the text is valid only while some Module still
// holds that impl_.
const std::string& Module::GetBackendName() { return impl_ ? impl_->backend_name_ : EmptyText(); }

const std::string& Module::GetModelVersion() { return impl_ ? impl_->model_version_ : EmptyText(); }

std::string Module::GetCustomMsg() { return impl_ ? impl_->custom_msg_ : std::string(); }

// status_ itself starts as UNINITIALIZED, so an empty module and one whose Init has not finished
// give the same answer.
Status Module::GetInitStatus() const { return impl_ ? impl_->status_ : UNINITIALIZED; }

// Having an impl_ is not enough: LoadModel sets it before the implementation loads, so a load that
// failed there leaves impl_ set and inited_ false.
Module::operator bool() const { return impl_ && impl_->inited_; }

bool Module::operator!() const { return !static_cast<bool>(*this); }

// Compares identity, not content: copies are equal and two empty modules are equal, but two loads
// of one file are not.
bool Module::operator==(const Module& other) const { return impl_ == other.impl_; }

bool Module::operator!=(const Module& other) const { return impl_ != other.impl_; }

}  // namespace vorn
