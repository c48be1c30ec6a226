/*
 * Wraps memory obtained from a device in Buffer objects and supplies shorter forms of HostToDevice
 * that cover the whole buffer. CreateBuffer asks the device for memory at once, while
 * CreateLazyBuffer stores a function that makes the same request later. Both pass the shared
 * device pointer on to the buffer's implementation.
 */
#include <cstdint>

#include "vorn_backend.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_log.h"

namespace vorn::binary {

Status DeviceBase::HostToDevice(const void* host, Buffer& buf) {
  return HostToDevice(host, buf, 0, static_cast<int64_t>(buf.Size()), nullptr, true);
}

Status DeviceBase::HostToDevice(const void* host, Buffer& buf, void* stream, bool sync) {
  return HostToDevice(host, buf, 0, static_cast<int64_t>(buf.Size()), stream, sync);
}

Status DeviceBase::CreateBuffer(std::shared_ptr<DeviceBase> backend, Buffer& buffer, uint64_t size,
                                int device_id, const std::string& buf_type) {
  VORN_CHECK_ERR(backend != nullptr, Status::INVALID_ARGUMENT);
  std::unique_ptr<BufferContainer> container;
  const Status status = backend->CreateBuffer(container, size, device_id, buf_type);
  // Logged before the status is tested, so failed requests appear too, with address 0 when there
  // is no container.
  if (LogEnabled<LogLevel::kInfo, log_tag::Buffer>()) {
    const uintptr_t addr =
        container != nullptr ? reinterpret_cast<uintptr_t>(container->Data()) : 0;
    VORN_LOG_TAG(kInfo, Buffer) << "Create Buffer Size:" << size << " Id:" << device_id
                                << " Flag:" << buf_type << " addr " << std::hex << addr;
  }
  if (status != Status::OK) {
    return status;
  }
  VORN_CHECK_ERR(container != nullptr, Status::ERR_UNDEFINED, "device returned no memory");
  // The caller's buffer is assigned only after both checks, so a failed request leaves it as it
  // was.
  buffer = Buffer(std::make_shared<Buffer::BufferImpl>(std::move(container), size, Device::ZRTL,
                                                       device_id, std::move(backend), false));
  return Status::OK;
}

template <Device D>
Status DeviceBase::CreateLazyBuffer(std::shared_ptr<DeviceBase> backend, Buffer& buffer,
                                    uint64_t size, int device_id, const std::string& mem_type) {
  VORN_CHECK_ERR(backend != nullptr, Status::INVALID_ARGUMENT);
  auto container = std::make_unique<LazyBufferContainer>(
      [backend, size, device_id, mem_type](std::unique_ptr<BufferContainer>& slot) {
        return static_cast<int32_t>(backend->CreateBuffer(slot, size, device_id, mem_type));
      });
  buffer = Buffer(std::make_shared<Buffer::BufferImpl>(std::move(container), size, D, device_id,
                                                       std::move(backend), true));
  return Status::OK;
}

// The template body is in a source file, so other source files can link only to the device kinds
// instantiated here.
template Status DeviceBase::CreateLazyBuffer<Device::ZRTL>(std::shared_ptr<DeviceBase>, Buffer&,
                                                           uint64_t, int, const std::string&);
template Status DeviceBase::CreateLazyBuffer<Device::DEV_INNER>(std::shared_ptr<DeviceBase>,
                                                                Buffer&, uint64_t, int,
                                                                const std::string&);

}  // namespace vorn::binary
