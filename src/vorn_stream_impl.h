#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/vorn_stream.h"

namespace vorn {

namespace binary {
class DeviceBase;
}

// The state behind a Stream handle. The first binding creates the device
// stream; every later binding must name the same device interface object.
//
// Code that submits work on the device stream holds Mutex() while it submits
// and releases it before it calls Sync, SyncYield or CheckAndInit on the same
// stream (the mutex is not recursive). GetRawStream() reads the handle without
// the lock, so it may be called while the mutex is held.
class Stream::StreamImpl {
 public:
  explicit StreamImpl(bool yield);
  StreamImpl(const StreamImpl&) = delete;
  StreamImpl& operator=(const StreamImpl&) = delete;
  ~StreamImpl();

  // Binds the stream; `model_name` only names it in log lines. A binding whose
  // device stream could not be created is kept: later bindings with the same
  // interface return OK without trying again.
  Status CheckAndInit(const std::shared_ptr<binary::DeviceBase>& dev_api, int32_t device_id,
                      const std::string& model_name = "");
  Status Sync();
  Status SyncYield();
  // OK when bound with a device stream.
  Status GetStatus() const;
  // The device stream handle, null until one was created.
  void* GetRawStream() const { return stream_.get(); }

  bool IsYield() const { return yield_; }
  std::mutex& Mutex() { return mutex_; }

 private:
  std::string LogName() const;

  const bool yield_;
  std::string model_name_;
  int32_t device_id_ = -1;
  // The device handle, written once by the binding that creates it and read by
  // other copies of the stream without the lock: published with a release
  // store after CreateStream and read with acquire loads.
  class PublishedHandle {
   public:
    void* get() const { return handle_.load(std::memory_order_acquire); }
    void Publish(void* handle) { handle_.store(handle, std::memory_order_release); }

   private:
    std::atomic<void*> handle_{nullptr};
  };

  PublishedHandle stream_;
  // Owns the handle; its deleter destroys the device stream.
  std::shared_ptr<void> stream_owner_;
  std::shared_ptr<binary::DeviceBase> dev_api_;
  std::mutex mutex_;
};

}  // namespace vorn
