/*
 * Copies tensors into and out of the block layout in two steps through host staging memory. The
 * two host tensors view the same memory, so data written through one is read through the other in
 * its own arrangement, and the order of the steps matters.
 */
#include "vorn_block_buffer.h"
#include "vorn_block_nd_tensor.h"
#include "vorn_check.h"
#include "vorn_layout_copy.h"

namespace vorn {

Status BlockBuffer::CopyFrom(const Tensor& tensor) {
  VORN_CHECK_OK(tensor.CopyTo(origin_corder_host_tensor_));
  VORN_CHECK_OK(aligned_corder_host_tensor_.CopyTo(aligned_layout_tensor_));
  return Status::OK;
}

Status BlockBuffer::CopyTo(Tensor& tensor) {
  VORN_CHECK_OK(aligned_layout_tensor_.CopyTo(aligned_corder_host_tensor_));
  VORN_CHECK_OK(origin_corder_host_tensor_.CopyTo(tensor));
  return Status::OK;
}

Status TensorBlockNdCopy(const Tensor& src, Tensor& dst) {
  VORN_CHECK_ERR(src.Info().Shape() == dst.Info().Shape(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(src.Info().DataType() == dst.Info().DataType(), Status::INVALID_ARGUMENT);
  // When both tensors are BLOCKND this branch is skipped, and the source is unpacked into dst.
  if (src.Device() != Device::BLOCKND) {
    BlockBuffer* block_nd = GetBlockBuffer(dst.Buffer());
    VORN_CHECK_ERR(block_nd, Status::INVALID_ARGUMENT);
    VORN_CHECK_OK(block_nd->CopyFrom(src));
    return Status::OK;
  }
  BlockBuffer* block_nd = GetBlockBuffer(src.Buffer());
  VORN_CHECK_ERR(block_nd, Status::INVALID_ARGUMENT);
  VORN_CHECK_OK(block_nd->CopyTo(dst));
  return Status::OK;
}

}  // namespace vorn
