/*
 * Copies between layouts that neither block nor run copies can handle when device memory is
 * involved, by doing the reordering in host memory. CopyViaHostStaging picks one of three paths by
 * which side is on the CPU. A source on the device is first fetched into a host tensor,
 * TransposeH2H then moves the elements, and a destination on the device is written back from a
 * second host tensor. The host tensors reuse the descriptions of the tensors they stand for, so
 * the strides in NdLayouts fit them unchanged.
 */
#include <algorithm>

#include "vorn_backend.h"
#include "vorn_buffer_check.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_copy.h"

namespace vorn::tensor_copy {

namespace {

using TensorImpl = Tensor::TensorImpl;

// A host tensor with the source's description, holding the source's bytes.
Status FetchSource(const TensorImpl& src, const DeviceSide& side, Tensor& host_src) {
  // Created from the source's own description, gaps included, so that `stride_src` addresses the
  // same elements in the host copy as on the device.
  host_src = Tensor::CreateHostTensor(src.GetInfo());
  VORN_CHECK_ERR(host_src.GetInitStatus() == Status::OK, Status::ERR_UNDEFINED);
  VORN_CHECK_ERR_AS(binary::DeviceBase::BufferCopy(src.GetBuffer(), host_src.Buffer(), side.stream,
                                                   true) == Status::OK,
                    "device_backend->BufferCopy(src_buf, host_src.Buffer(), stream, true) == "
                    "Status::OK",
                    Status::INVALID_ARGUMENT);
  return Status::OK;
}

// A host tensor with the destination's description. When only the
// destination's elements may change, it starts as a copy of the destination's
// bytes, so that writing it back leaves the bytes between the elements, which
// belong to others, as they were.
Status PrepareDestination(TensorImpl& dst, const WriteBounds& bounds, Tensor& host_dst) {
  // The destination's description makes `stride_dst` valid for the staged tensor, and lets the
  // write-back be a plain block copy from offset 0 to offset 0.
  host_dst = Tensor::CreateHostTensor(dst.GetInfo());
  VORN_CHECK_ERR(host_dst.GetInitStatus() == Status::OK, Status::ERR_UNDEFINED);
  VORN_CHECK_ERR(host_dst.Data() != nullptr, Status::ERR_UNDEFINED);
  if (!bounds.elements_only) {
    return Status::OK;
  }
  // Looked up from the destination because the caller's DeviceSide may describe the source, as it
  // does between two devices.
  const DeviceSide dst_side = DeviceSideOf(dst.GetBuffer());
  VORN_CHECK_ERR_AS(dst_side.backend != nullptr, "backend_dst != nullptr",
                    Status::INVALID_ARGUMENT);
  // SendDestination computes the same minimum, so every byte it writes back was loaded here first.
  // With a limit of 1000 and a host buffer of 1024 bytes, both transfers move 1000.
  const uint64_t size = std::min<uint64_t>(bounds.limit, host_dst.Buffer().Size());
  VORN_CHECK_ERR_AS(binary::DeviceBase::BufferCopy(dst.GetBuffer(), host_dst.Buffer(), 0, 0, size,
                                                   dst_side.stream, true) == Status::OK,
                    "backend_dst->BufferCopy(dst_buf, host_dst.Buffer(), stream_dst, true) == "
                    "Status::OK",
                    Status::INVALID_ARGUMENT);
  return Status::OK;
}

// Writes the staged destination back, on the destination's own stream.
Status SendDestination(const Tensor& host_dst, TensorImpl& dst, const WriteBounds& bounds) {
  Buffer& dst_buf = dst.GetBuffer();
  const DeviceSide dst_side = DeviceSideOf(dst_buf);
  VORN_CHECK_ERR_AS(dst_side.backend != nullptr, "backend_dst != nullptr",
                    Status::INVALID_ARGUMENT);
  // The host buffer may be larger than the part of the destination that may be written, and the
  // limit cuts off the excess.
  const uint64_t size = std::min<uint64_t>(host_dst.Buffer().Size(), bounds.limit);
  VORN_CHECK_ERR_AS(binary::DeviceBase::BufferCopy(host_dst.Buffer(), dst_buf, 0, 0, size,
                                                   dst_side.stream, true) == Status::OK,
                    "backend_dst->BufferCopy(host_dst.Buffer(), dst_buf, stream_dst, true) == "
                    "Status::OK",
                    Status::INVALID_ARGUMENT);
  return Status::OK;
}

// Needs no WriteBounds and no second host tensor: the transposition writes straight into the
// destination's host memory and touches only its elements.
Status StageDeviceToHost(const TensorImpl& src, TensorImpl& dst, const NdLayouts& layouts,
                         const DeviceSide& side) {
  Tensor host_src;
  VORN_CHECK_OK(FetchSource(src, side, host_src));
  void* dst_data = dst.GetBuffer().Data();
  VORN_CHECK_ERR(dst_data != nullptr, Status::UNAVAILABLE);
  VORN_CHECK_OK_AS(
      TransposeH2H(layouts.shape.data(), layouts.shape.size(), host_src.Data(), dst_data,
                   layouts.stride_src.data(), layouts.stride_dst.data(), layouts.dtype),
      "TransposeH2H(shape.data(), shape.size(), host_src.Data(), dst_buf.Data(), "
      "s_src.data(), s_dst.data(), info_.DataType())");
  return Status::OK;
}

// The source can be read in place, so only the destination is staged.
Status StageHostToDevice(const TensorImpl& src, TensorImpl& dst, const NdLayouts& layouts) {
  const void* src_data = src.GetBuffer().Data();
  VORN_CHECK_ERR(src_data != nullptr, Status::UNAVAILABLE);
  const WriteBounds bounds = WriteBoundsOf(dst.GetInfo(), dst.GetBuffer());
  Tensor host_dst;
  // Has to come before the transposition. Loading the destination's old bytes afterwards would
  // overwrite the elements just placed.
  VORN_CHECK_OK(PrepareDestination(dst, bounds, host_dst));
  VORN_CHECK_OK_AS(
      TransposeH2H(layouts.shape.data(), layouts.shape.size(), src_data, host_dst.Data(),
                   layouts.stride_src.data(), layouts.stride_dst.data(), layouts.dtype),
      "TransposeH2H(shape.data(), shape.size(), src_buf.Data(), host_dst.Data(), "
      "s_src.data(), s_dst.data(), info_.DataType())");
  return SendDestination(host_dst, dst, bounds);
}

// Uses both host tensors: the fetch runs on the stream in `side`, which is the source's, and the
// transfers of the destination on its own.
Status StageDeviceToDevice(const TensorImpl& src, TensorImpl& dst, const NdLayouts& layouts,
                           const DeviceSide& side) {
  Tensor host_src;
  VORN_CHECK_OK(FetchSource(src, side, host_src));
  const WriteBounds bounds = WriteBoundsOf(dst.GetInfo(), dst.GetBuffer());
  Tensor host_dst;
  VORN_CHECK_OK(PrepareDestination(dst, bounds, host_dst));
  VORN_CHECK_OK_AS(
      TransposeH2H(layouts.shape.data(), layouts.shape.size(), host_src.Data(), host_dst.Data(),
                   layouts.stride_src.data(), layouts.stride_dst.data(), layouts.dtype),
      "TransposeH2H(shape.data(), shape.size(), host_src.Data(), host_dst.Data(), "
      "s_src.data(), s_dst.data(), info_.DataType())");
  return SendDestination(host_dst, dst, bounds);
}

}  // namespace

// A failure in any stage is returned at once. Since a device destination is written only in the
// last stage, a failed fetch or transposition leaves it unchanged.
Status CopyViaHostStaging(const TensorImpl& src, TensorImpl& dst, const NdLayouts& layouts,
                          const DeviceSide& side) {
  VORN_LOG_TAG(kDebug, VORN) << "Fallback via Host staging for non-COrder D2H/H2D/D2D";
  const bool src_on_host = src.GetBuffer().Device() == Device::CPU;
  const bool dst_on_host = dst.GetBuffer().Device() == Device::CPU;
  if (!src_on_host && dst_on_host) {
    return StageDeviceToHost(src, dst, layouts, side);
  }
  if (src_on_host && !dst_on_host) {
    return StageHostToDevice(src, dst, layouts);
  }
  // Takes whatever the two tests above leave, which includes every pair where neither buffer is on
  // the CPU.
  return StageDeviceToDevice(src, dst, layouts, side);
}

}  // namespace vorn::tensor_copy
