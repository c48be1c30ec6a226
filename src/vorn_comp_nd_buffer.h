#pragma once

#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn_utils.h"

namespace vorn {

// The record behind a composite (COMPND) buffer: one tensor made of
// sub-tensors, each placed at an element offset inside the whole. It owns no
// element memory; the sub-tensors keep their own buffers alive.
struct CompNdBuffer {
  // The whole: ND, C order, the data type of the sub-tensors.
  TensorInfo info;
  std::vector<Tensor> roi_tensors;
  // roi_offsets[i] is the coordinate at which roi_tensors[i] starts.
  std::vector<I64_VEC> roi_offsets;

  // Checks that the sub-tensors tile one box exactly (same rank, offsets not
  // negative, no overlap, no gap, starting at the origin) and records them
  // with the description of the whole; INVALID_ARGUMENT otherwise.
  Status Init(const std::vector<Tensor>& roi_tensors, const std::vector<I64_VEC>& roi_offsets);

  const TensorInfo& Info() const { return info; }
};

// The record behind `buffer`, or null unless the buffer is a composite buffer
// made by Buffer::BufferImpl::CreateCompNdBuffer.
const CompNdBuffer* GetCompNdBuffer(const Buffer& buffer);

}  // namespace vorn
