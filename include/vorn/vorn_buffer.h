#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_types.h"

namespace vorn {

// A sized block of bytes on the host or on a device. Copies of a handle share
// one implementation; the memory is freed when the last handle (or the last
// sub-buffer over it) goes. Every creation operation returns a handle whose
// GetInitStatus() tells whether it succeeded.
class VORN_API Buffer {
 public:
  class BufferImpl;

  // An empty buffer: UNINITIALIZED, size 0, CPU, device id 0, no memory.
  Buffer();
  explicit Buffer(std::shared_ptr<BufferImpl> impl);
  Buffer(const Buffer& other);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(const Buffer& other);
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

  // Host memory: with `ptr` the caller's memory (never freed by the library),
  // without it `size` bytes owned by the buffer. A size of 0 without a pointer
  // gives an OK buffer without memory.
  static Buffer CreateHostBuffer(uint64_t size, void* ptr = nullptr);
  // Device memory the caller owns, reached through the named backend.
  static Buffer CreateDeviceBuffer(void* device_ptr, uint64_t size, int device_id,
                                   const std::string& backend);
  // `size` bytes of device memory from the pool that `buf_type` names ("" is
  // the default pool, "reserved" the reserved one).
  static Buffer CreateDeviceBuffer(uint64_t size, int device_id, const std::string& backend = "",
                                   const std::string& buf_type = "");

  uint64_t Size() const;
  ::vorn::Device Device() const;
  int DeviceId() const;
  // The memory's address (a device address for device buffers). The first call
  // on a lazily allocated buffer allocates it; null when there is no memory.
  void* Data() const;
  Status GetInitStatus() const;

  std::shared_ptr<BufferImpl>& impl() { return pimpl_; }
  const std::shared_ptr<BufferImpl>& impl() const { return pimpl_; }

  // Synchronous copies between host memory and the bytes [offset, offset + size)
  // of this buffer.
  Status CopyFromHost(const void* host, uint64_t size, uint64_t offset = 0);
  Status CopyToHost(void* host, uint64_t size, uint64_t offset = 0);
  // Copies `size` bytes from this buffer at `src_off` to `dst` at `dst_off`; a
  // size of 0 copies the whole of the smaller buffer from the start of both.
  Status CopyTo(Buffer& dst, uint64_t size = 0, uint64_t src_off = 0, uint64_t dst_off = 0) const;
  // A new buffer of the same size and place; with `copy_data` its bytes are
  // copied from this one.
  Buffer Clone(bool copy_data = true) const;
  // A window of this buffer's memory; it keeps this buffer's memory alive.
  Buffer GetSubBuffer(uint64_t size, uint64_t offset) const;

 private:
  std::shared_ptr<BufferImpl> pimpl_;
};

}  // namespace vorn
