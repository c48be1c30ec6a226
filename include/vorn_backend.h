#pragma once

// The device interface every chip-family backend implements, and the registry
// through which backends, their device interfaces and weight managers are
// found by name.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_types.h"

namespace vorn {

class BufferContainer;
class TensorInfo;

namespace binary {

struct TensorInfo;  // the model file's tensor-description table
struct SchdInfo;    // the model schema's schedule values of one device

struct BackendCreator;
class DeviceBase;

// The backend object a registry entry makes; the backend core completes it.
class BackendBase {
 public:
  virtual ~BackendBase() = default;

  // The entry this backend was made from.
  std::shared_ptr<BackendCreator> creator_;
};

// The weight manager a registry entry makes for one device; the backend core
// completes it.
class WeightManagerBase {
 public:
  virtual ~WeightManagerBase() = default;
};

// The one interface through which everything above the backends reaches a
// device. The order of the virtual operations is part of the interface.
// Implementations that override HostToDevice bring the convenience forms back
// into scope with `using DeviceBase::HostToDevice;`.
class DeviceBase {
 public:
  virtual ~DeviceBase() = default;

  // Allocates `size` bytes on `device_id` from the pool `buf_type` names ("" the
  // default pool, "reserved" the reserved one); the container's Data() is the
  // device address and its deleter frees the memory. On failure the container
  // stays empty. A buffer lets go of its device interface before its
  // container, so the deleter must keep alive whatever it needs to free.
  virtual Status CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size,
                              int device_id, const std::string& buf_type) = 0;
  // Negative when the count is unavailable.
  virtual int64_t GetDeviceNum() = 0;
  // The default fills (0, logic_id, 0, logic_id).
  virtual Status GetSchdInfo(uint16_t logic_id, int device_id, SchdInfo& schd_info);
  virtual Status DeviceToHost(Buffer& buf, void* host, uint64_t offset, int64_t size, void* stream,
                              bool sync) = 0;
  virtual Status HostToDevice(const void* host, Buffer& buf, uint64_t offset, int64_t size,
                              void* stream, bool sync) = 0;
  virtual Status DeviceToDevice(Buffer& src, Buffer& dst, uint64_t src_offset, uint64_t dst_offset,
                                int64_t size, void* stream, bool sync) = 0;
  // The address kernels use for byte `offset` of `buf`.
  virtual uint64_t GetPhysicalAddr(Buffer& buf, int64_t offset) = 0;
  virtual Status CreateStream(void** stream, int device_id) = 0;
  virtual Status DestroyStream(void* stream) = 0;
  // Waits for the stream's work; a device fault is TIMEOUT, ERR_KERNEL or ERR_FATAL.
  virtual Status SynchronizeStream(void* stream) = 0;
  virtual Status YieldStream(void* stream) = 0;
  virtual bool IsValidDevice(int device_id) = 0;

  // The whole buffer, synchronously, without a stream.
  Status HostToDevice(const void* host, Buffer& buf);
  // The whole buffer on `stream`.
  Status HostToDevice(const void* host, Buffer& buf, void* stream, bool sync);

  // A device buffer of `size` bytes allocated now through `backend`; on failure
  // `buffer` is left as it was.
  static Status CreateBuffer(std::shared_ptr<DeviceBase> backend, Buffer& buffer, uint64_t size,
                             int device_id, const std::string& buf_type = "");
  // A device buffer whose memory `backend` allocates at the first Data(); the
  // buffer records `D` as its device kind. Always OK.
  template <Device D = Device::ZRTL>
  static Status CreateLazyBuffer(std::shared_ptr<DeviceBase> backend, Buffer& buffer, uint64_t size,
                                 int device_id, const std::string& mem_type = "");
  // Copies `size` bytes from `src` at `src_off` to `dst` at `dst_off`, through
  // the source's device interface for device sources and the destination's for
  // host-to-device copies; host-to-host copies are plain memory copies.
  static Status BufferCopy(const Buffer& src, Buffer& dst, uint64_t src_off, uint64_t dst_off,
                           uint64_t size, void* stream, bool sync);
  // The smaller of the two sizes, from the start of both.
  static Status BufferCopy(const Buffer& src, Buffer& dst, void* stream, bool sync);
  // The runtime description of a model tensor table.
  static Status ConvertTensorInfo(const binary::TensorInfo& src, vorn::TensorInfo& dst);
};

extern template Status DeviceBase::CreateLazyBuffer<Device::ZRTL>(std::shared_ptr<DeviceBase>,
                                                                  Buffer&, uint64_t, int,
                                                                  const std::string&);
extern template Status DeviceBase::CreateLazyBuffer<Device::DEV_INNER>(std::shared_ptr<DeviceBase>,
                                                                       Buffer&, uint64_t, int,
                                                                       const std::string&);

// The device address of a buffer's first byte, through the device interface
// that owns the buffer.
#define GET_PHYSICAL_ADDR(buf) ((buf).impl()->GetDeviceBackend()->GetPhysicalAddr((buf), 0))

// One registered backend. Registration fills the functions; a creator with all
// three set is Valid().
struct BackendCreator {
  using BackendFn = BackendBase* (*)();
  using WeightManagerFn = std::function<WeightManagerBase*(std::shared_ptr<DeviceBase>&, int)>;
  using GetDeviceFn = std::function<std::shared_ptr<DeviceBase>&()>;

  std::string name;
  BackendFn backend_fn = nullptr;
  WeightManagerFn weight_manager_fn;
  GetDeviceFn get_device;
  int64_t core_num = 1;

  // Maps `alias` to this creator's name; returns this creator for chaining.
  BackendCreator& RegisterAlias(const std::string& alias);
  bool Valid() const;
};

// The process-wide registry of backends by name and alias. Backends register
// while the library loads. Every name from outside is resolved before use: a
// name forced by VORN_FORCE_BACKEND wins, an alias maps to its backend, and
// the empty name means the default (VORN_BACKEND, else "Ra5VsaBackend").
class BackendFactory {
 public:
  static BackendFactory* Instance();

  // Registers backend class `T` under `name`, replacing an earlier entry of
  // that name; the caller completes the returned creator.
  template <typename T>
  std::shared_ptr<BackendCreator>& Register(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto creator = std::make_shared<BackendCreator>();
    creator->name = std::move(name);
    creator->backend_fn = []() -> BackendBase* { return new T(); };
    std::shared_ptr<BackendCreator>& slot = factory_map_[creator->name];
    slot = std::move(creator);
    return slot;
  }

  static const char* GetDefaultBackendName();
  static std::string GetForceBackendName();
  // The registered name to use for `name`; may return `name` itself, so keep a
  // copy rather than the reference when `name` is a temporary.
  const std::string& ResolveBackendName(const std::string& name);
  // `name` (or the default for the empty name) when it is registered or an
  // alias, else the empty string. Forcing plays no part.
  static std::string GetValidBackendName(const std::string& name);
  static bool IsValidBackend(std::string name);
  // The device interface of a registered name (aliases are not looked up);
  // empty when the name is not registered.
  std::shared_ptr<DeviceBase> GetDeviceAPI_(const std::string& name);

  // A new backend of a registered name (not an alias); null on failure.
  BackendBase* Create_(const std::string& name);
  WeightManagerBase* CreateWeightManager_(const std::string& name, int device_id);
  // Resolves `name` first; empty on failure.
  static std::shared_ptr<WeightManagerBase> CreateWeightManager(const std::string& name,
                                                                int device_id);

 private:
  friend struct BackendCreator;

  BackendFactory() = default;
  std::shared_ptr<BackendCreator> FindCreator(const std::string& name);

  std::unordered_map<std::string, std::shared_ptr<BackendCreator>> factory_map_;
  std::unordered_map<std::string, std::string> alias_map_;
  std::mutex mutex_;
};

}  // namespace binary
}  // namespace vorn
