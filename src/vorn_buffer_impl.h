#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_stream.h"
#include "vorn_buffer_container.h"

namespace vorn {

class Tensor;

namespace binary {
class DeviceBase;
}

// The state behind a Buffer handle. Fields are fixed once the buffer is made,
// except the stream (SetStream) and a lazy container's allocation.
class Buffer::BufferImpl {
 public:
  // The empty buffer: UNINITIALIZED, size 0, CPU, device id 0, no memory.
  BufferImpl();
  // A buffer over `container`; status OK. `lazy` only chooses the log line.
  BufferImpl(std::unique_ptr<BufferContainer> container, uint64_t size, ::vorn::Device device,
             int device_id, std::shared_ptr<binary::DeviceBase> device_backend, bool lazy);
  BufferImpl(const BufferImpl&) = delete;
  BufferImpl& operator=(const BufferImpl&) = delete;
  virtual ~BufferImpl();

  // An empty buffer carrying `status` (size 0, CPU, device id 0, no memory).
  static Buffer Empty(Status status = Status::UNINITIALIZED);
  // Device memory of the named backend, allocated at the first Data().
  static Buffer CreateLazyDeviceBuffer(uint64_t size, int device_id, const std::string& backend,
                                       const std::string& mem_type);
  // Owned host memory, allocated at the first Data().
  static Buffer CreateLazyHostBuffer(uint64_t size);
  // The bytes [offset, offset + size) of `origin_buf`, sharing its memory,
  // device interface and stream, and keeping the origin alive.
  static Buffer CreateRefBuffer(const Buffer& origin_buf, uint64_t size, uint64_t offset);
  // A composite (COMPND) buffer whose data pointer is the record of
  // `roi_tensors` placed at `roi_offsets`; an empty buffer when they are
  // refused (vorn_comp_nd_buffer.h).
  static Buffer CreateCompNdBuffer(const std::vector<Tensor>& roi_tensors,
                                   const std::vector<std::vector<int64_t>>& roi_offsets);

  // The container's data pointer (allocating a lazy buffer), or null.
  void* GetData() const;
  uint64_t Size() const { return size_; }
  ::vorn::Device GetDevice() const { return device_; }
  int DeviceId() const { return device_id_; }
  Status GetStatus() const { return status_; }
  // True when the memory exists (a lazy buffer before its first Data() is not);
  // false without container.
  bool IsAllocated() const;
  const std::unique_ptr<BufferContainer>& GetContainer() const { return container_; }
  const std::shared_ptr<binary::DeviceBase>& GetDeviceBackend() const { return device_backend_; }
  const std::shared_ptr<BufferImpl>& GetParent() const { return parent_; }
  // The stream whose device handle this buffer's own copies pass on.
  const Stream& GetStream() const { return stream_; }

  // Binds `stream` to this buffer's device interface and device id and makes
  // the buffer use it. ERR_UNDEFINED for host buffers and refused bindings.
  Status SetStream(const Stream& stream);
  // "Data:<ptr> Size:<n> Device:<name> Id:<id>"; never allocates.
  std::string ToStr() const;

  Status CopyFromHost(const void* host, uint64_t size, uint64_t offset);
  Status CopyToHost(void* host, uint64_t size, uint64_t offset);
  // A new buffer like `parent` (the handle of this implementation).
  Buffer Clone(const Buffer* parent, bool copy_data) const;

 private:
  void* RawStream() const;

  uint64_t size_ = 0;
  std::unique_ptr<BufferContainer> container_;
  ::vorn::Device device_ = ::vorn::Device::CPU;
  int32_t device_id_ = 0;
  Status status_ = Status::UNINITIALIZED;
  std::shared_ptr<BufferImpl> parent_;
  std::shared_ptr<binary::DeviceBase> device_backend_;
  Stream stream_;
};

}  // namespace vorn
