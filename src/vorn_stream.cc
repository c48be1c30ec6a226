/*
 * Implements streams as handles over a shared state, so copies of a Stream use one device stream,
 * one binding and one mutex. Construction creates no device stream; the first CheckAndInit does,
 * and until then synchronising gives UNINITIALIZED. Sync and SyncYield hold the mutex for the
 * whole device wait, which keeps out submitters that lock the same mutex.
 */
#include "vorn/vorn_stream.h"

#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_stream_impl.h"

namespace vorn {

Stream::Stream(bool yield) : impl_(std::make_shared<StreamImpl>(yield)) {}
// Yielding is the default, so Sync() on a plain stream goes through SyncYield().
Stream::Stream() : Stream(true) {}
Stream::Stream(const Stream& other) = default;
Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(const Stream& other) = default;
Stream& Stream::operator=(Stream&& other) noexcept = default;
Stream::~Stream() = default;

// impl_ is null once the stream was moved from; that reads as uninitialised instead of being
// dereferenced.
Status Stream::GetInitStatus() const { return impl_ ? impl_->GetStatus() : Status::UNINITIALIZED; }

Status Stream::Sync() { return impl_ ? impl_->Sync() : Status::UNINITIALIZED; }

Status Stream::SyncYield() { return impl_ ? impl_->SyncYield() : Status::UNINITIALIZED; }

Stream::StreamImpl::StreamImpl(bool yield) : yield_(yield) {}

Stream::StreamImpl::~StreamImpl() {
  void* handle = stream_.get();
  if (handle != nullptr) {
    std::string name;
    int32_t device_id = 0;
    {
      // The lock covers just the copying of the log fields and is released before the line is
      // written.
      std::lock_guard<std::mutex> lock(mutex_);
      name = LogName();
      device_id = device_id_;
    }
    VORN_LOG_TAG(kInfo, Stream) << "Model:" << name << " DevID:" << device_id
                                << " Destory:" << handle;
    // Dropping the owner runs its deleter, which destroys the device stream. A stream that was
    // never bound has no handle and skips this.
    stream_owner_.reset();
  }
  dev_api_.reset();
}

// Reads model_name_ without locking, so callers must hold mutex_ already.
std::string Stream::StreamImpl::LogName() const {
  return model_name_.empty() ? std::string("<unknown>") : model_name_;
}

Status Stream::StreamImpl::CheckAndInit(const std::shared_ptr<binary::DeviceBase>& dev_api,
                                        int32_t device_id, const std::string& model_name) {
  // Held over the whole binding, so two threads binding copies of one stream cannot both create a
  // device stream.
  std::lock_guard<std::mutex> lock(mutex_);
  VORN_CHECK_ERR(dev_api != nullptr, Status::INVALID_ARGUMENT);
  if (dev_api_ != nullptr) {
    // Interfaces are compared by address: another object is refused even if it serves the same
    // device.
    VORN_CHECK_ERR(dev_api.get() == dev_api_.get(), Status::INVALID_ARGUMENT);
    // Rebinding changes only what log lines print; the device stream stays the one created first.
    // An empty name leaves both fields alone.
    if (!model_name.empty()) {
      model_name_ = model_name;
      device_id_ = device_id;
    }
    return Status::OK;
  }
  dev_api_ = dev_api;
  device_id_ = device_id;
  if (!model_name.empty()) {
    model_name_ = model_name;
  }
  void* stream = nullptr;
  VORN_CHECK_ERR(dev_api_->CreateStream(&stream, device_id) == vorn::Status::OK,
                 Status::ERR_UNDEFINED);
  // The deleter captures its own reference to the interface, so the interface outlives the handle
  // whatever happens to dev_api_.
  std::shared_ptr<binary::DeviceBase> owner_api = dev_api_;
  // A deleter cannot report failure, so the status of DestroyStream is dropped.
  stream_owner_ = std::shared_ptr<void>(
      stream, [owner_api](void* handle) { static_cast<void>(owner_api->DestroyStream(handle)); });
  stream_.Publish(stream);
  VORN_LOG_TAG(kInfo, Stream) << "Model:" << LogName() << " DevID:" << device_id_
                              << " Create:" << stream;
  return Status::OK;
}

Status Stream::StreamImpl::Sync() {
  VORN_CHECK_ERR(stream_.get() != nullptr, Status::UNINITIALIZED);
  // Decided before the lock is taken, because SyncYield() locks the same mutex itself.
  if (yield_) {
    return SyncYield();
  }
  void* handle = stream_.get();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = LogName();
  const int32_t device_id = device_id_;
  const Status ret = dev_api_->SynchronizeStream(handle);
  if (ret != Status::OK) {
    VORN_LOG_TAG(kInfo, Stream) << "Model:" << name << " DevID:" << device_id << " SyncErr:" << ret
                                << " Stream:" << handle;
  }
  // ERR_FATAL and TIMEOUT reach the caller unchanged; any other failure is folded into ERR_KERNEL,
  // so UNAVAILABLE from the device comes back as ERR_KERNEL.
  VORN_CHECK_ERR(ret != Status::ERR_FATAL, Status::ERR_FATAL);
  VORN_CHECK_ERR(ret != Status::TIMEOUT, Status::TIMEOUT);
  VORN_CHECK_ERR(ret == Status::OK, Status::ERR_KERNEL);
  return Status::OK;
}

Status Stream::StreamImpl::SyncYield() {
  VORN_CHECK_ERR(stream_.get() != nullptr, Status::UNINITIALIZED);
  void* handle = stream_.get();
  VORN_LOG_TAG(kInfo, Stream) << "SyncYield:" << handle;
  VORN_CHECK_OK(GetStatus());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = LogName();
    const int32_t device_id = device_id_;
    const Status ret = dev_api_->SynchronizeStream(handle);
    // A failed wait returns from inside this branch, so the stream is yielded only after its work
    // has finished successfully.
    if (ret != Status::OK) {
      VORN_LOG_TAG(kInfo, Stream) << "Model:" << name << " DevID:" << device_id
                                  << " SyncYieldErr:" << ret << " Stream:" << handle;
      VORN_CHECK_ERR(ret != vorn::Status::ERR_FATAL, Status::ERR_FATAL);
      VORN_CHECK_ERR(ret != vorn::Status::TIMEOUT, Status::TIMEOUT);
      // ret is known not to be OK here, so this returns ERR_KERNEL for whatever the two checks
      // above let through.
      VORN_CHECK_ERR(ret == vorn::Status::OK, Status::ERR_KERNEL);
    }
    const Status yield_ret = dev_api_->YieldStream(handle);
    if (yield_ret != Status::OK) {
      VORN_LOG_TAG(kInfo, Stream) << "Model:" << name << " DevID:" << device_id
                                  << " YieldErr:" << yield_ret << " Stream:" << handle;
    }
    // A failed yield gets its own code, ERR_UNDEFINED, which tells it apart from a failed wait.
    VORN_CHECK_ERR(yield_ret == Status::OK, Status::ERR_UNDEFINED);
  }
  VORN_LOG_TAG(kInfo, Stream) << "SyncYieldDone:" << handle;
  return Status::OK;
}

// The handle is published only after dev_api_ is set, so a non-null handle
// implies a bound interface.
Status Stream::StreamImpl::GetStatus() const {
  return stream_.get() != nullptr ? Status::OK : Status::UNINITIALIZED;
}

}  // namespace vorn
