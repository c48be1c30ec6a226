/*
 * Runs a loaded model on a stream and reads attributes and workspaces back from its backend. A run
 * stores the core mask in the backend, submits under the stream's mutex and, when asked to, waits
 * for the stream to finish. stream_ has to hold a device stream before Run or Sync; SetStream
 * arranges that by binding the given stream to the backend's device interface.
 */
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_module_option_impl.h"
#include "vorn_single_module.h"
#include "vorn_stream_impl.h"

namespace vorn {

namespace {

// A function-local static, so the reference GetWorkspaces() hands out for an unloaded model stays
// valid after the call.
std::vector<Buffer>& NoWorkspaces() {
  static std::vector<Buffer> none;
  return none;
}

}  // namespace

Status SingleModule::Run(bool sync, const Module::RunOption& option) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  // This also covers a stream_ that was moved from, whose impl() is null, so the dereferences
  // below depend on it.
  VORN_CHECK_ERR(stream_.GetInitStatus() == OK, UNINITIALIZED);
  // Written in place once present: a run allocates nothing here.
  if (int64_t* core_mask = backend_->GetAttr<int64_t>(binary::kAttrCoreMask.name)) {
    *core_mask = option.GetCoreMask();
  } else {
    backend_->SetAttr(binary::kAttrCoreMask, option.GetCoreMask());
  }
  VORN_LOG_TAG(kDebug, VORN) << "Run with stream_=" << stream_.impl()->GetRawStream()
                             << " rounds=" << option.GetRounds();
  // The lambda bounds the life of the lock. Sync() takes the same non-recursive mutex, so a
  // synchronous run would deadlock if the lock were still held there.
  const auto submit = [&]() -> Status {
    std::lock_guard<std::mutex> lock(stream_.impl()->Mutex());
    VORN_CHECK_ERR(
        backend_->Execute(stream_.impl()->GetRawStream(), option.GetRounds()) == vorn::Status::OK,
        ERR_UNDEFINED);
    return OK;
  };
  VORN_CHECK_ERR(submit() == OK, ERR_UNDEFINED);
  // Without sync, OK means only that the work was submitted; errors of the execution surface at a
  // later Sync().
  if (sync) {
    // Any failure of the wait, a timeout included, leaves Run as ERR_UNDEFINED.
    VORN_CHECK_ERR(Sync() == OK, ERR_UNDEFINED);
  }
  return OK;
}

Status SingleModule::Sync() {
  VORN_CHECK_ERR(stream_.GetInitStatus() == OK, UNINITIALIZED);
  VORN_CHECK_OK(stream_.impl()->Sync());
  VORN_LOG_TAG(kInfo, VORN) << "Stream Sync: " << stream_.impl()->GetRawStream();
  return OK;
}

Status SingleModule::SetStream(Stream& stream) {
  VORN_CHECK_ERR(IsLoaded(), UNINITIALIZED, "the model is not loaded");
  const std::shared_ptr<Stream::StreamImpl>& stream_impl = stream.impl();
  VORN_CHECK_ERR(stream_impl, INVALID_ARGUMENT, "the stream was moved from");
  // Binding comes before the assignment, so a stream already bound to another device interface is
  // refused and stream_ keeps its earlier value.
  VORN_CHECK_ERR(stream_impl->CheckAndInit(backend_->DevApi(), backend_->device_id(),
                                           backend_->GetModelName()) == Status::OK,
                 ERR_UNDEFINED);
  // The copy shares its state with the caller's stream: both use one device stream and one mutex.
  stream_ = stream;
  VORN_LOG_TAG(kInfo, VORN) << "Module SetStream: " << stream_.impl()->GetRawStream();
  return OK;
}

// Returns -1 both when no model is loaded and when the backend has no core number attribute.
int64_t SingleModule::GetCoreNum() {
  VORN_CHECK_ERR(IsLoaded(), -1, "the model is not loaded");
  const int64_t* core_num = backend_->GetAttr<int64_t>(binary::kAttrCoreNum.name);
  return core_num != nullptr ? *core_num : -1;
}

// Refers to the backend's own attribute when there is one, else to the base class's value, so the
// reference must not outlive the module.
const std::vector<uint64_t>& SingleModule::GetMemSize() {
  VORN_CHECK_ERR(IsLoaded(), ModuleImpl::GetMemSize(), "the model is not loaded");
  const std::vector<uint64_t>* mem_size =
      backend_->GetAttr<std::vector<uint64_t>>(binary::kAttrMemSize.name);
  std::cout << "Get mem size from backend: " << static_cast<const void*>(mem_size) << std::endl;
  return mem_size != nullptr ? *mem_size : ModuleImpl::GetMemSize();
}

std::vector<Buffer>& SingleModule::GetWorkspaces() {
  VORN_CHECK_ERR(IsLoaded(), NoWorkspaces(), "the model is not loaded");
  return backend_->GetWorkspaces();
}

}  // namespace vorn
