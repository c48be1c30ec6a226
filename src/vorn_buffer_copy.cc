/*
 * Copies bytes between host memory and buffers or between two buffers, and makes clones and
 * windows of a buffer. Host copies go from the handle to BufferImpl, which uses memmove for CPU
 * memory and the device interface otherwise. Copies between buffers meet in
 * DeviceBase::BufferCopy, which picks the direction from the devices of both ends. Ranges are
 * tested before any byte moves, and obtaining the data pointer allocates a lazy buffer on the way.
 */
#include <cstring>
#include <limits>

#include "vorn/vorn_buffer.h"
#include "vorn_backend.h"
#include "vorn_buffer_check.h"
#include "vorn_buffer_impl.h"
#include "vorn_buffer_profile.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_stream_impl.h"
#include "vorn_utils.h"

namespace vorn {

namespace {

// Device transfers take a signed byte count.
bool FitsDeviceSize(uint64_t size) {
  // Larger values would turn negative in the signed parameter, so the callers test this before
  // handing a size to a device.
  return size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace

// ---- Buffer ----------------------------------------------------------------

Status Buffer::CopyFromHost(const void* host, uint64_t size, uint64_t offset) {
  VORN_CHECK_ERR(pimpl_, Status::INVALID_ARGUMENT);
  // The data pointer of a composite buffer leads to a record of its tensors, not to plain bytes,
  // so a raw copy would overwrite that record.
  VORN_CHECK_ERR(Device() != COMPND, Status::INVALID_ARGUMENT);
  return pimpl_->CopyFromHost(host, size, offset);
}

Status Buffer::CopyToHost(void* host, uint64_t size, uint64_t offset) {
  VORN_CHECK_ERR(pimpl_, Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(Device() != COMPND, Status::INVALID_ARGUMENT);
  return pimpl_->CopyToHost(host, size, offset);
}

// Any failed transfer is reported as UNSUPPORTED, whatever status the lower level gave. The copy
// is synchronous and passes a null stream, so streams set on either buffer play no part.
Status Buffer::CopyTo(Buffer& dst, uint64_t size, uint64_t src_off, uint64_t dst_off) const {
  VORN_CHECK_ERR(GetInitStatus() == OK, Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(dst.GetInitStatus() == OK, Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(Device() != COMPND && dst.Device() != COMPND, Status::INVALID_ARGUMENT);
  if (size == 0) {
    // Here size 0 means as much as both buffers can hold, and the offsets are not used: 4096 bytes
    // copied to a buffer of 1024 moves the first 1024. CopyFromHost and CopyToHost, by contrast,
    // move nothing for size 0.
    VORN_CHECK_ERR(binary::DeviceBase::BufferCopy(*this, dst, nullptr, true) == Status::OK,
                   Status::UNSUPPORTED);
    return Status::OK;
  }
  VORN_CHECK_ERR(binary::DeviceBase::BufferCopy(*this, dst, src_off, dst_off, size, nullptr,
                                                true) == Status::OK,
                 Status::UNSUPPORTED);
  return Status::OK;
}

Buffer Buffer::Clone(bool copy_data) const {
  const Buffer* parent = this;
  // Also covers a moved-from handle, whose status is UNINITIALIZED, so pimpl_ is not null below.
  VORN_CHECK_ERR(parent->GetInitStatus() == Status::OK, Buffer());
  // The handle goes along because BufferCopy works on Buffer objects and the implementation has no
  // handle to itself.
  return pimpl_->Clone(parent, copy_data);
}

Buffer Buffer::GetSubBuffer(uint64_t size, uint64_t offset) const {
  VORN_CHECK_ERR(Device() != COMPND, Buffer());
  return BufferImpl::CreateRefBuffer(*this, size, offset);
}

// ---- Buffer::BufferImpl ----------------------------------------------------

Status Buffer::BufferImpl::CopyFromHost(const void* host, uint64_t size, uint64_t offset) {
  VORN_CHECK_ERR(host != nullptr, Status::INVALID_ARGUMENT);
  // The wrapping case is refused: size 2^64 - 4 at offset 8 of a 16-byte buffer would sum to 4,
  // but only 8 bytes remain after the offset. An empty buffer has size 0, so any non-zero copy
  // into it fails here too.
  VORN_CHECK_ERR_AS(RangeFits(offset, size, size_), "size + offset <= size_",
                    Status::INVALID_ARGUMENT);
  if (device_ != Device::CPU) {
    VORN_CHECK_ERR(device_backend_, Status::UNINITIALIZED);
  }
  // Nothing to copy; a device would read a byte count of 0 as the whole buffer.
  if (size == 0) {
    return Status::OK;
  }
  // Taken before GetData(), so the sample includes the allocation when this copy is the first use
  // of a lazy buffer.
  const int64_t start = CopyProfileStart();
  // Needed for device buffers as well, though only the CPU branch uses the pointer: it makes lazy
  // device memory exist before the transfer.
  uint8_t* data = static_cast<uint8_t*>(GetData());
  VORN_CHECK_ERR(data != nullptr, Status::UNAVAILABLE, "buffer has no memory");
  if (device_ == Device::CPU) {
    // The caller's memory may be part of this very buffer.
    std::memmove(data + offset, host, size);
    RecordCopyProfile("BufferCopy_H2H_", size, start);
    return Status::OK;
  }
  VORN_CHECK_ERR(FitsDeviceSize(size), Status::INVALID_ARGUMENT);
  // The aliasing constructor with an empty owner gives a handle that points at this object without
  // counting a reference, so its destruction does not delete the object. The handle is valid only
  // for the duration of the device call.
  Buffer buf(std::shared_ptr<BufferImpl>(std::shared_ptr<BufferImpl>(), this));
  VORN_CHECK_ERR_AS(
      device_backend_->HostToDevice(host, buf, offset, size, RawStream(), true) == Status::OK,
      "device_backend_->HostToDevice(host, buf, offset, size, stream_.impl() ? "
      "stream_.impl()->GetRawStream() : nullptr, true) == Status::OK",
      Status::INVALID_ARGUMENT);
  RecordCopyProfile("BufferCopy_H2D_", size, start);
  return Status::OK;
}

Status Buffer::BufferImpl::CopyToHost(void* host, uint64_t size, uint64_t offset) {
  VORN_CHECK_ERR(host != nullptr, Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR_AS(RangeFits(offset, size, size_), "size + offset <= size_",
                    Status::INVALID_ARGUMENT);
  if (device_ != Device::CPU) {
    VORN_CHECK_ERR(device_backend_, Status::UNINITIALIZED);
  }
  // Nothing to copy; a device would read a byte count of 0 as the whole buffer.
  if (size == 0) {
    return Status::OK;
  }
  const int64_t start = CopyProfileStart();
  // Reading a lazy buffer that nothing has written to allocates it first; the bytes copied out are
  // then whatever the allocator left there.
  const uint8_t* data = static_cast<const uint8_t*>(GetData());
  VORN_CHECK_ERR(data != nullptr, Status::UNAVAILABLE, "buffer has no memory");
  if (device_ == Device::CPU) {
    // The caller's memory may be part of this very buffer.
    std::memmove(host, data + offset, size);
    RecordCopyProfile("BufferCopy_H2H_", size, start);
    return Status::OK;
  }
  VORN_CHECK_ERR(FitsDeviceSize(size), Status::INVALID_ARGUMENT);
  // A handle without ownership, as in CopyFromHost, for an interface that expects a Buffer.
  Buffer buf(std::shared_ptr<BufferImpl>(std::shared_ptr<BufferImpl>(), this));
  VORN_CHECK_ERR_AS(
      device_backend_->DeviceToHost(buf, host, offset, size, RawStream(), true) == Status::OK,
      "device_backend_->DeviceToHost(buf, host, offset, size, stream_.impl() ? "
      "stream_.impl()->GetRawStream() : nullptr, true) == Status::OK",
      Status::INVALID_ARGUMENT);
  RecordCopyProfile("BufferCopy_D2H_", size, start);
  return Status::OK;
}

// The clone owns fresh memory of the same size even when the source is a window or borrows its
// memory. Without copy_data its content is not set here.
Buffer Buffer::BufferImpl::Clone(const Buffer* parent, bool copy_data) const {
  Buffer buffer;
  VORN_CHECK_ERR(parent->GetInitStatus() == Status::OK, Buffer());
  if (device_ == Device::CPU) {
    buffer = Buffer::CreateHostBuffer(size_);
    // CreateHostBuffer reports failure through its status, but the null data pointer shows it just
    // as well and is what the copy depends on.
    VORN_CHECK_ERR(buffer.pimpl_->GetData() != nullptr, Buffer());
    if (copy_data) {
      const void* source = GetData();
      VORN_CHECK_ERR(source != nullptr, Buffer(), "source buffer has no memory");
      VORN_CHECK_ERR(host::Memcpy(buffer.pimpl_->GetData(), source, size_) == Status::OK, Buffer());
    }
    return buffer;
  }
  if (device_ == Device::ZRTL) {
    VORN_CHECK_ERR(device_backend_ != nullptr, Buffer());
    VORN_CHECK_ERR(
        binary::DeviceBase::CreateBuffer(device_backend_, buffer, size_, device_id_) == Status::OK,
        Buffer());
    if (copy_data) {
      // The copy runs on this buffer's stream; the clone has none until SetStream below.
      void* raw_stream = RawStream();
      VORN_CHECK_ERR_AS(
          binary::DeviceBase::BufferCopy(*parent, buffer, raw_stream, true) == Status::OK,
          "device_backend_->BufferCopy(*parent, buffer, raw_stream, true ) == "
          "Status::OK",
          Buffer());
    }
    // The result is dropped on purpose: a source without a stream makes SetStream refuse, and the
    // clone is still good without one.
    static_cast<void>(buffer.pimpl_->SetStream(stream_));
    return buffer;
  }
  VORN_LOG(kError) << "Unsupported device type: " << device_;
  return Buffer();
}

// Windows may be nested: each keeps its direct origin alive, which in turn keeps its own.
Buffer Buffer::BufferImpl::CreateRefBuffer(const Buffer& origin_buf, uint64_t size,
                                           uint64_t offset) {
  VORN_CHECK_ERR(origin_buf.pimpl_ != nullptr, Buffer());
  VORN_CHECK_ERR_AS(RangeFits(offset, size, origin_buf.pimpl_->size_),
                    "size + offset <= origin_buf.pimpl_->size_", Buffer());
  const std::shared_ptr<BufferImpl>& origin = origin_buf.pimpl_;
  auto impl = std::make_shared<BufferImpl>();
  impl->device_ = origin->device_;
  impl->device_id_ = origin->device_id_;
  impl->status_ = origin->status_;
  impl->device_backend_ = origin->device_backend_;
  // A copy taken now; a stream set on the origin later does not reach the window, nor the reverse.
  impl->stream_ = origin->stream_;
  // Allocates a lazy origin at once, since the window stores a fixed address.
  uint8_t* data = static_cast<uint8_t*>(origin->GetData());
  VORN_CHECK_ERR(data != nullptr, Buffer());
  impl->size_ = size;
  // For an origin at address A, offset 256 gives a window at A + 256. It must have no deleter,
  // because the memory is the origin's and this address is not the start of an allocation.
  impl->container_ = std::make_unique<BufferContainer>(data + offset, nullptr);
  impl->parent_ = origin;
  return Buffer(std::move(impl));
}

// ---- binary::DeviceBase::BufferCopy ----------------------------------------

namespace binary {

Status DeviceBase::BufferCopy(const Buffer& src, Buffer& dst, uint64_t src_off, uint64_t dst_off,
                              uint64_t size, void* stream, bool sync) {
  // Both ends are given memory before the range and size tests, so a buffer without memory is
  // UNAVAILABLE even for a copy of 0 bytes. This also keeps lazy allocation out of the time
  // measured below.
  VORN_CHECK_ERR(src.Data() != nullptr, Status::UNAVAILABLE);
  VORN_CHECK_ERR(dst.Data() != nullptr, Status::UNAVAILABLE);
  VORN_CHECK_ERR_AS(RangeFits(src_off, size, src.Size()) && RangeFits(dst_off, size, dst.Size()),
                    "src_off + size <= src.Size() && dst_off + size <= dst.Size()",
                    Status::OUT_OF_RANGE);
  // Nothing to copy; a device would read a byte count of 0 as the whole buffer.
  if (size == 0) {
    return Status::OK;
  }
  VORN_CHECK_ERR(FitsDeviceSize(size), Status::OUT_OF_RANGE);
  const int64_t start = CopyProfileStart();
  const char* direction = "H2H";
  Status status = Status::OK;
  if (src.Device() != Device::CPU) {
    VORN_CHECK_ERR(src.impl()->GetDeviceBackend(), Status::INVALID_ARGUMENT);
    // The source's interface serves both directions that start on a device; the destination's is
    // used only when the source is on the host.
    std::shared_ptr<DeviceBase> api = src.impl()->GetDeviceBackend();
    Buffer source(src);
    if (dst.Device() != Device::CPU) {
      direction = "D2D";
      status = api->DeviceToDevice(source, dst, src_off, dst_off, size, stream, sync);
    } else {
      direction = "D2H";
      // The host end is a raw pointer, so its offset is added here, while the device end's offset
      // is passed on for the interface to apply. The host-to-device branch does the same with the
      // roles exchanged.
      status = api->DeviceToHost(source, static_cast<uint8_t*>(dst.Data()) + dst_off, src_off, size,
                                 stream, sync);
    }
  } else if (dst.Device() != Device::CPU) {
    VORN_CHECK_ERR(dst.impl()->GetDeviceBackend(), Status::INVALID_ARGUMENT);
    std::shared_ptr<DeviceBase> api = dst.impl()->GetDeviceBackend();
    direction = "H2D";
    status = api->HostToDevice(static_cast<const uint8_t*>(src.Data()) + src_off, dst, dst_off,
                               size, stream, sync);
  } else {
    // Source and destination may be overlapping windows of one buffer.
    std::memmove(static_cast<uint8_t*>(dst.Data()) + dst_off,
                 static_cast<const uint8_t*>(src.Data()) + src_off, size);
  }
  RecordCopyProfile(std::string("BufferCopy_") + direction + "_", size, start);
  return status;
}

Status DeviceBase::BufferCopy(const Buffer& src, Buffer& dst, void* stream, bool sync) {
  // The smaller size is the largest count that fits both ends; when it is 0, the full form returns
  // OK once both have memory.
  return BufferCopy(src, dst, 0, 0, std::min(src.Size(), dst.Size()), stream, sync);
}

}  // namespace binary
}  // namespace vorn
