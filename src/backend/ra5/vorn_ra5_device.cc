/*
 * Carries out device, memory, copy and stream requests through the loaded driver functions.
 * Construction runs InitDevice, which fills device_handles_; buffer and stream creation then look
 * up their device there and refuse an id that was not opened. Memory is owned by a container whose
 * deleter hands it back to the driver. Host copies share one size check, and driver failures come
 * back as a status.
 */
#include "backend/ra5/vorn_ra5_device.h"

#include "backend/ra5/vorn_ra5_loader.h"
#include "vorn_buffer_check.h"
#include "vorn_buffer_container.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_log.h"

namespace vorn::binary::ra5 {

namespace {

// Keeps the low 56 bits of an address.
constexpr uint64_t kPhysicalAddrMask = 0x00FFFFFFFFFFFFFFULL;

// Device addresses are not host pointers: the offset is added as an integer.
void* OffsetPtr(void* data, uint64_t offset) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(data) + offset);
}

// The comparison is exact, so a type with any other spelling lands in drm memory without an error.
int PoolOf(const std::string& buf_type) {
  return buf_type == "reserved" ? VSA_POOL_RESERVED : VSA_POOL_DRM;
}

std::shared_ptr<void> MakeDeviceHandle(void* handle) {
  return std::shared_ptr<void>(handle, [](void* device) {
    static const std::shared_ptr<DynamicLoader> api = Ra5VsaApi::Global();
    static_cast<void>(api->_vsa_device_destroy(device));
  });
}

// The bytes a copy between `buf` and the host moves (a size of 0 stands for
// the whole buffer), checked to lie inside the buffer.
Status HostCopySize(const Buffer& buf, uint64_t offset, int64_t size, uint64_t& copy_size) {
  const uint64_t buffer_size = buf.Size();
  // A negative size turns into a huge unsigned value and fails the next check. Since 0 means the
  // whole buffer, it works only from offset 0: for a 4096-byte buffer and offset 16, copy_size is
  // 4096 and the range would end at 4112, so the copy is refused.
  copy_size = size == 0 ? buffer_size : static_cast<uint64_t>(size);
  VORN_CHECK_ERR(copy_size <= buffer_size, Status::OUT_OF_RANGE);
  VORN_CHECK_ERR_AS(RangeFits(offset, copy_size, buffer_size), "offset + copy_size <= buffer_size",
                    Status::OUT_OF_RANGE);
  return Status::OK;
}

}  // namespace

// A constructor has no status to return, so a failure shows only in how many devices GetDeviceNum
// reports.
Ra5VsaDevice::Ra5VsaDevice() { static_cast<void>(InitDevice()); }

Ra5VsaDevice::~Ra5VsaDevice() = default;

Status Ra5VsaDevice::InitDevice() {
  vsa_error_t ret = Ra5VsaApi::Global()->_vsa_init();
  VORN_CHECK_DRIVER(ret);
  int dev_cout = 0;
  ret = Ra5VsaApi::Global()->_vsa_get_device_count(&dev_cout);
  VORN_LOG_VAR(kDebug, dev_cout);
  VORN_CHECK_DRIVER(ret);
  // The driver's index becomes the device id. A failure ends the loop but keeps the devices opened
  // before it: if four are reported and index 2 fails, ids 0 and 1 stay usable.
  for (int index = 0; index < dev_cout; ++index) {
    vsa_device_t p_hdl = nullptr;
    ret = Ra5VsaApi::Global()->_vsa_device_create(index, &p_hdl);
    VORN_LOG_VAR(kDebug, p_hdl);
    VORN_CHECK_DRIVER(ret);
    // Wrapped only after the create call succeeded, since a shared_ptr runs its custom deleter
    // even for a null handle.
    device_handles_[index] = MakeDeviceHandle(p_hdl);
  }
  return Status::OK;
}

// The pointer is borrowed; the map entry keeps ownership and closes the device when it goes away.
void* Ra5VsaDevice::GetHandle(int device_id) {
  auto it = device_handles_.find(device_id);
  return it == device_handles_.end() ? nullptr : it->second.get();
}

Status Ra5VsaDevice::CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size,
                                  int device_id, const std::string& buf_type) {
  VORN_CHECK_ERR(IsValidDevice(device_id), Status::UNAVAILABLE);
  // An empty buffer gets a container without device memory and never reaches the driver. The
  // device id is still checked first, so a wrong one fails even for size 0.
  if (size == 0) {
    container = std::make_unique<BufferContainer>();
    return Status::OK;
  }
  const std::shared_ptr<DynamicLoader>& api = Ra5VsaApi::Global();
  void* handle = GetHandle(device_id);
  const int pool = PoolOf(buf_type);
  void* data = nullptr;
  vsa_error_t ret = api->_vsa_mem_alloc(handle, pool, size, &data);
  // Any failure leads to the second attempt, not just a full pool. The second result replaces the
  // first in ret, so the check below reports the error of the last pool tried.
  if (ret != VSA_SUCCESS) {
    if (pool == VSA_POOL_DRM) {
      VORN_LOG(kWarn) << "drm memory is not enough, alloc memory from reserved memory with size: "
                      << size;
    }
    const int other_pool = pool == VSA_POOL_DRM ? VSA_POOL_RESERVED : VSA_POOL_DRM;
    ret = api->_vsa_mem_alloc(handle, other_pool, size, &data);
  }
  VORN_CHECK_DRIVER(ret);
  container = std::make_unique<BufferContainer>(
      data, [api](void* memory) { static_cast<void>(api->_vsa_mem_free(memory)); });
  return Status::OK;
}

int64_t Ra5VsaDevice::GetDeviceNum() { return static_cast<int64_t>(device_handles_.size()); }

Status Ra5VsaDevice::DeviceToHost(Buffer& buf, void* host, uint64_t offset, int64_t size,
                                  void* stream, bool sync) {
  uint64_t copy_size = 0;
  if (const Status status = HostCopySize(buf, offset, size, copy_size); status != Status::OK) {
    return status;
  }
  // Only an empty buffer gets here without bytes; it has no address to read.
  if (copy_size == 0) {
    return Status::OK;
  }
  const vsa_mem_t dev_addr = reinterpret_cast<vsa_mem_t>(OffsetPtr(buf.Data(), offset));
  VORN_LOG_TAG(kInfo, Copy) << std::hex << "from dev: " << dev_addr << " to host: " << host
                            << ", copy_size: " << copy_size;
  // A failed call is logged with its text as written, so it stays on one line.
  // clang-format off
  VORN_CHECK_DRIVER(Ra5VsaApi::Global()->_vsa_mem_read(stream, dev_addr, sync ? VSA_SYNC : VSA_ASYNC, copy_size, host));
  // clang-format on
  return Status::OK;
}

Status Ra5VsaDevice::HostToDevice(const void* host, Buffer& buf, uint64_t offset, int64_t size,
                                  void* stream, bool sync) {
  uint64_t copy_size = 0;
  if (const Status status = HostCopySize(buf, offset, size, copy_size); status != Status::OK) {
    return status;
  }
  // Only an empty buffer gets here without bytes; it has no address to write.
  if (copy_size == 0) {
    return Status::OK;
  }
  const vsa_mem_t dev_addr = reinterpret_cast<vsa_mem_t>(OffsetPtr(buf.Data(), offset));
  VORN_LOG_TAG(kInfo, Copy) << std::hex << "from host: " << host << " to dev: " << dev_addr
                            << ", copy_size: " << copy_size;
  // clang-format off
  VORN_CHECK_DRIVER(Ra5VsaApi::Global()->_vsa_mem_write(stream, dev_addr, sync ? VSA_SYNC : VSA_ASYNC, copy_size, host));
  // clang-format on
  return Status::OK;
}

Status Ra5VsaDevice::DeviceToDevice(Buffer& src, Buffer& dst, uint64_t src_off, uint64_t dst_off,
                                    int64_t size, void* stream, bool sync) {
  // Unlike in the host copies, 0 does not stand for the whole buffer here: it passes both range
  // checks and goes to the driver as 0. A negative size becomes huge and fails the first check.
  const uint64_t copy_size = static_cast<uint64_t>(size);
  VORN_CHECK_ERR_AS(RangeFits(src_off, copy_size, src.Size()), "src_off + size <= src.Size()",
                    Status::OUT_OF_RANGE);
  VORN_CHECK_ERR_AS(RangeFits(dst_off, copy_size, dst.Size()), "dst_off + size <= dst.Size()",
                    Status::OUT_OF_RANGE);
  // The logged addresses are the starts of the buffers, without the offsets.
  VORN_LOG_TAG(kInfo, Copy) << std::hex << "from dev: " << src.Data() << " to dev: " << dst.Data()
                            << ", copy_size: " << size;
  // clang-format off
  VORN_CHECK_DRIVER(Ra5VsaApi::Global()->_vsa_mem_copy(stream, reinterpret_cast<vsa_mem_t>(OffsetPtr(src.Data(), src_off)), reinterpret_cast<vsa_mem_t>(OffsetPtr(dst.Data(), dst_off)), size, sync ? VSA_SYNC : VSA_ASYNC));
  // clang-format on
  return Status::OK;
}

uint64_t Ra5VsaDevice::GetPhysicalAddr(Buffer& buf, int64_t offset) {
  // Unsigned addition wraps, so a negative offset still works: -16 gives the address 16 bytes
  // before the buffer's start.
  const uint64_t byte_offset = static_cast<uint64_t>(offset);
  // Without a container there is no base address, so the offset alone is returned.
  if (buf.impl() == nullptr || buf.impl()->GetContainer() == nullptr) {
    return byte_offset;
  }
  const auto data = reinterpret_cast<uint64_t>(buf.impl()->GetContainer()->Data());
  // The mask applies before the offset is added. Data at 0x1200000000001000 with offset 0x20 gives
  // 0x1020.
  return (data & kPhysicalAddrMask) + byte_offset;
}

Status Ra5VsaDevice::CreateStream(void** stream, int device_id) {
  VORN_CHECK_ERR(IsValidDevice(device_id), Status::UNAVAILABLE);
  // The driver writes the new handle straight into the caller's variable, which must not be null.
  // The caller has to pass the handle to DestroyStream later; this object keeps no list of
  // streams.
  VORN_CHECK_DRIVER(Ra5VsaApi::Global()->_vsa_stream_create(GetHandle(device_id), stream));
  VORN_LOG_TAG(kDebug, VORN) << VORN_SOURCE_LOCATION << "stream = " << *stream;
  return Status::OK;
}

Status Ra5VsaDevice::DestroyStream(void* stream) {
  VORN_LOG_VAR(kDebug, stream);
  static const std::shared_ptr<DynamicLoader> api = Ra5VsaApi::Global();
  VORN_CHECK_DRIVER(api->_vsa_stream_destroy(stream));
  return Status::OK;
}

Status Ra5VsaDevice::YieldStream(void* stream) {
  VORN_LOG_VAR(kDebug, stream);
  VORN_CHECK_DRIVER(Ra5VsaApi::Global()->_vsa_stream_yield(stream));
  return Status::OK;
}

bool Ra5VsaDevice::IsValidDevice(int device_id) { return device_handles_.count(device_id) != 0; }

}  // namespace vorn::binary::ra5
