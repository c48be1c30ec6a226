/*
 * Turns one tensor description from the model into a tensor with a buffer of the matching memory
 * kind. Composite and block descriptions are handed to their own creators; the rest are converted
 * by the device and given a lazy buffer sized from the result. CreateCompNdTensor calls back into
 * this code for each of its parts.
 */
#include <string>

#include "vorn/vorn_tensor.h"
#include "vorn_backend.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_model_generated.h"

namespace vorn::binary {

namespace {

bool HasBlockDims(const TensorInfo& info) {
  return info.block_dims() != nullptr && info.block_dims()->size() != 0;
}

}  // namespace

// A DEV1 or INNER_DEV description without its buffer type leaves `tensor`
// untouched with OK; callers see it in the tensor's status.
Status BackendBase::CreateTensor(const TensorInfo& info, ::vorn::Tensor& tensor) {
  // Tested before the block dimensions, so a composite description that also carries block
  // dimensions is still built from its parts.
  if (info.mem_type() == DeviceType_COMPND) {
    VORN_CHECK_OK(CreateCompNdTensor(info, tensor));
    return OK;
  }
  if (HasBlockDims(info)) {
    VORN_CHECK_OK(CreateBlockTensor(info, tensor));
    return OK;
  }
  ::vorn::TensorInfo tensor_info;
  VORN_CHECK_OK(DevApi()->ConvertTensorInfo(info, tensor_info));
  Buffer buffer;
  switch (info.mem_type()) {
    // Host memory needs no device handle, and its creator returns the buffer instead of a status,
    // so the check after the switch is what reports a failure here.
    case DeviceType_HOST:
      buffer = Buffer::BufferImpl::CreateLazyHostBuffer(tensor_info.MemSize());
      break;
    case DeviceType_DEV0:
      VORN_CHECK_OK(
          DeviceBase::CreateLazyBuffer(DevApi(), buffer, tensor_info.MemSize(), GetDeviceId()));
      break;
    case DeviceType_DEV1:
      VORN_CHECK_ERR(info.mem_sub_type(), OK);
      VORN_CHECK_OK(DeviceBase::CreateLazyBuffer(DevApi(), buffer, tensor_info.MemSize(),
                                                 GetDeviceId(), info.mem_sub_type()->str()));
      break;
    case DeviceType_INNER_DEV:
      VORN_CHECK_ERR(info.mem_sub_type(), OK);
      VORN_CHECK_OK(DeviceBase::CreateLazyBuffer<vorn::Device::DEV_INNER>(
          DevApi(), buffer, tensor_info.MemSize(), GetDeviceId(), info.mem_sub_type()->str()));
      break;
    default: VORN_LOG(kError) << "unknown mem type " << info.mem_type(); return INVALID_ARGUMENT;
  }
  VORN_CHECK_ERR(buffer.GetInitStatus() == vorn::Status::OK, UNINITIALIZED, "buffer init failed ",
                 info.mem_type());
  tensor = ::vorn::Tensor(tensor_info, buffer);
  return OK;
}

}  // namespace vorn::binary
