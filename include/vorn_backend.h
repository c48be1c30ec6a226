#pragma once

// The device interface every chip-family backend implements, the registry
// through which backends, their device interfaces and weight managers are
// found by name, and the backend base that turns a loaded model into device
// tensors and workspaces.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace vorn {

class BufferContainer;

namespace binary {

struct Model;       // the model file's root table
struct TensorInfo;  // the model file's tensor-description table
struct SchdInfo;    // the model schema's schedule values of one device

struct BackendCreator;
class DeviceBase;
class ModelManager;
class WeightManagerBase;

// An attribute key with the one type its value is stored and read with.
template <typename T>
struct AttrKey {
  using Type = T;
  const char* name;
};

inline constexpr AttrKey<int64_t> kAttrCoreNum{"core_num"};
inline constexpr AttrKey<std::vector<uint64_t>> kAttrMemSize{"mem_size"};
inline constexpr AttrKey<bool> kAttrIsPackedInout{"is_packed_inout"};
inline constexpr AttrKey<int64_t> kAttrCoreMask{"core_mask"};

// One loaded single-device model on one device: its device tensors, name
// maps, workspaces and schedule-information block. Made by the registry
// (BackendFactory::Create_), then Init once, AllocBuffers, then runs. The
// order of the virtual operations is part of the interface.
class BackendBase {
 public:
  BackendBase();
  BackendBase(const BackendBase&) = delete;
  BackendBase& operator=(const BackendBase&) = delete;

  // The derived backend's own initialisation, after the device tensors exist.
  virtual Status Init(const std::shared_ptr<ModelManager>& model) = 0;
  virtual ~BackendBase();
  virtual Status Execute(void* stream, int64_t rounds) = 0;
  virtual Status SyncDone(void* stream) = 0;
  virtual const std::string& GetModelName();
  // No backend makes block-layout tensors: UNINITIALIZED, nothing made.
  virtual Status CreateBlockTensor(const TensorInfo& info, ::vorn::Tensor& tensor);
  virtual Status CreateCompNdTensor(const TensorInfo& info, ::vorn::Tensor& tensor);

  // Binds the backend to the weight manager's device, makes the device
  // tensors and runs the derived Init. UNAVAILABLE when the model or the
  // device is refused.
  Status Init(const std::shared_ptr<ModelManager>& model,
              const std::shared_ptr<WeightManagerBase>& weight_manager);
  // A tensor of the model description; every device buffer made here is
  // allocated only at its first data access.
  Status CreateTensor(const TensorInfo& info, ::vorn::Tensor& tensor);
  std::shared_ptr<DeviceBase>& DevApi();

  // Allocates the inputs and outputs (unless `is_lazy_inout`; dummies stay
  // lazy), the workspaces (from the weight manager's shared list when
  // `shared_workspace` or when the model uses all cores of its chip) and the
  // device copy of the schedule-information block.
  Status AllocBuffers(const std::vector<std::string>& dummy_tensor_names, bool shared_workspace,
                      bool is_lazy_inout = false);
  // Replaces the buffer of a model input (output) by one of the same device
  // kind; the size is not checked.
  Status SetInputBuffer(int64_t indx, const Buffer& buffer);
  Status SetOutputBuffer(int64_t indx, const Buffer& buffer);
  // The workspaces, refreshed from the shared list first when they are shared.
  std::vector<Buffer>& GetWorkspaces();
  Buffer& GetExtParam() { return ext_param_; }
  // A new schedule-information block; the next AllocBuffers copies it to the
  // device. Always OK.
  Status SetExtCfgScheduleInfo(int32_t executor_id, const std::vector<SchdInfo>& schd_infos);

  // The stored value of `key`; null when the key is absent or its value was
  // stored with another type.
  template <typename T>
  T* GetAttr(const char* key) const {
    auto iter = attrs_.find(key);
    if (iter == attrs_.end() || iter->second.type != std::type_index(typeid(T))) {
      return nullptr;
    }
    return static_cast<T*>(iter->second.value.get());
  }
  // Replaces the value of `key`.
  template <typename T>
  void SetAttr(const AttrKey<T>& key, typename AttrKey<T>::Type value) {
    attrs_.insert_or_assign(
        key.name, Attr{std::make_shared<T>(std::move(value)), std::type_index(typeid(T))});
  }

  int device_id() const { return device_id_; }
  int GetDeviceId() const { return device_id_; }
  const std::unordered_map<std::string, int64_t>& GetInputIndxMaps() const {
    return input_indx_map_;
  }
  const std::unordered_map<std::string, int64_t>& GetOutputIndxMaps() const {
    return output_indx_map_;
  }
  const std::vector<::vorn::TensorInfo>& GetInputsInfo() const { return inputs_info_; }
  const std::vector<::vorn::TensorInfo>& GetOutputsInfo() const { return outputs_info_; }
  const ::vorn::TensorInfo& GetInputsInfo(int i) const { return inputs_info_[i]; }
  const ::vorn::TensorInfo& GetOutputsInfo(int i) const { return outputs_info_[i]; }
  std::vector<Buffer>& GetInputs() { return inputs_; }
  std::vector<Buffer>& GetOutputs() { return outputs_; }

 protected:
  struct Attr {
    std::shared_ptr<void> value;
    std::type_index type;
  };

  Status InitBase(const std::shared_ptr<ModelManager>& model, int32_t device_id);

  int32_t core_num_ = 1;
  int32_t tile_num_ = 4;
  std::shared_ptr<WeightManagerBase> weight_manager_;
  std::map<std::string, Attr> attrs_;
  std::unique_ptr<flatbuffers::FlatBufferBuilder> ext_cfg_;
  Buffer ext_param_;
  int32_t device_id_ = 0;
  std::unordered_map<std::string, int64_t> input_indx_map_;
  std::unordered_map<std::string, int64_t> output_indx_map_;
  std::vector<::vorn::TensorInfo> inputs_info_;
  std::vector<::vorn::TensorInfo> outputs_info_;
  std::vector<uint64_t> workspaces_size_;
  std::vector<Buffer> inputs_;
  std::vector<Buffer> outputs_;
  std::vector<Buffer> workspaces_;

 public:
  // The registry entry this backend was made from.
  std::shared_ptr<BackendCreator> creator_;

 protected:
  bool shared_workspace_ = false;

 private:
  // The device tensors of the model's inputs and outputs, in model order.
  Status CreateModelTensors(const Model& model);
  // The quantisation parameters of every input and output that has them.
  Status AttachQuantInfos(const ModelManager& model);
  Status AllocInOuts(const std::vector<std::string>& dummy_tensor_names);
  Status AllocSharedWorkspaces();
  Status AllocPrivateWorkspaces();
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

// The names under which backends are registered (aliases left out), in the
// registry's order.
std::vector<std::string> CollectBackendNames();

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
  friend std::vector<std::string> CollectBackendNames();

  BackendFactory() = default;
  std::shared_ptr<BackendCreator> FindCreator(const std::string& name);

  std::unordered_map<std::string, std::shared_ptr<BackendCreator>> factory_map_;
  std::unordered_map<std::string, std::string> alias_map_;
  std::mutex mutex_;
};

}  // namespace binary
}  // namespace vorn
