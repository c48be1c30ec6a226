/*
 * Implements MultiModule for a build without multi-device containers. Calls log an error, mostly
 * through NotLoaded, and hand back a failure status or an empty value. Arguments are ignored and
 * output references stay untouched, so a caller must check the status before it reads a tensor.
 * LoadModel answers UNSUPPORTED, while the other calls that return a Status answer UNINITIALIZED.
 * No call changes the module, so their order does not matter.
 */
#include <memory>
#include <string>
#include <vector>

#include "vorn_log.h"
#include "vorn_multi_module.h"

namespace vorn {

namespace {

// Logs why `operation` cannot act on a container module of this build.
void NotLoaded(const char* operation) {
  VORN_LOG(kError) << "MultiModule::" << operation << ": the multi-device container is not loaded";
}

// Logs through the overload above and passes `result` on, so that a method can report and return
// in one statement.
template <typename T>
T NotLoaded(const char* operation, T result) {
  // One argument selects the plain function, since the template needs two, so this does not
  // recurse.
  NotLoaded(operation);
  return result;
}

}  // namespace

MultiModule::MultiModule() : stream_(true) {}

MultiModule::~MultiModule() = default;

Status MultiModule::Init(const Module::Option& /*option*/) {
  return NotLoaded("Init", UNINITIALIZED);
}

Status MultiModule::LoadModel(const std::shared_ptr<binary::RawData<uint8_t>>& /*model_bin*/,
                              const Module::Option& /*option*/) {
  VORN_LOG(kError) << "LoadModel failed! Multi-device containers are not supported by this build";
  return UNSUPPORTED;
}

Status MultiModule::Run(bool /*sync*/, const Module::RunOption& /*option*/) {
  return NotLoaded("Run", UNINITIALIZED);
}

Status MultiModule::Sync() { return NotLoaded("Sync", UNINITIALIZED); }

Tensor MultiModule::GetInput(const std::string& /*name*/, Device /*device*/) {
  return NotLoaded("GetInput", Tensor());
}

Status MultiModule::GetInput(const std::string& /*name*/, Tensor& /*tensor*/) {
  return NotLoaded("GetInput", UNINITIALIZED);
}

Tensor MultiModule::GetDevInput(const std::string& /*name*/) {
  return NotLoaded("GetDevInput", Tensor());
}

TensorInfo MultiModule::GetInputInfo(const std::string& /*name*/) {
  return NotLoaded("GetInputInfo", TensorInfo());
}

std::string MultiModule::GetInputName(int /*index*/) {
  return NotLoaded("GetInputName", std::string());
}

// The type is spelled out because a bare 0 would make T an int.
uint64_t MultiModule::GetInputNum() { return NotLoaded<uint64_t>("GetInputNum", 0); }

Tensor MultiModule::GetOutput(const std::string& /*name*/, Device /*device*/) {
  return NotLoaded("GetOutput", Tensor());
}

Tensor MultiModule::GetOutput(const std::string& /*name*/) {
  return NotLoaded("GetOutput", Tensor());
}

Status MultiModule::GetOutput(const std::string& /*name*/, Tensor& /*tensor*/) {
  return NotLoaded("GetOutput", UNINITIALIZED);
}

Tensor MultiModule::GetDevOutput(const std::string& /*name*/) {
  return NotLoaded("GetDevOutput", Tensor());
}

TensorInfo MultiModule::GetOutputInfo(const std::string& /*name*/) {
  return NotLoaded("GetOutputInfo", TensorInfo());
}

uint64_t MultiModule::GetOutputNum() { return NotLoaded<uint64_t>("GetOutputNum", 0); }

std::string MultiModule::GetOutputName(int /*index*/) {
  return NotLoaded("GetOutputName", std::string());
}

std::vector<Buffer>& MultiModule::GetWorkspaces() {
  // The method returns a reference, so the vector must outlive the call. Being static, it is one
  // object for all instances, and whatever a caller adds to it is seen by the next one.
  static std::vector<Buffer> none;
  NotLoaded("GetWorkspaces");
  return none;
}

Status MultiModule::SetInput(const std::string& /*name*/, const Tensor& /*tensor*/) {
  return NotLoaded("SetInput", UNINITIALIZED);
}

Status MultiModule::SetDevInput(const std::string& /*name*/, const Tensor& /*tensor*/) {
  return NotLoaded("SetDevInput", UNINITIALIZED);
}

Status MultiModule::SetDevOutput(const std::string& /*name*/, Tensor& /*tensor*/) {
  return NotLoaded("SetDevOutput", UNINITIALIZED);
}

Status MultiModule::SetStream(Stream& /*stream*/) { return NotLoaded("SetStream", UNINITIALIZED); }

}  // namespace vorn
