#pragma once

#include "vorn/vorn_status.h"
#include "vorn/vorn_tensor.h"

namespace vorn {

// The copies of Tensor::CopyTo for tensors that keep their elements elsewhere
// than behind their buffer's data pointer. Both reduce the copy to ordinary
// tensor copies and need equal shapes and data types.

// Either side composite (COMPND), the other ND: one copy per sub-tensor
// between it and the region of the plain side at its offset. Two composite
// tensors give UNSUPPORTED. A failing sub-tensor copy returns its status and
// leaves the earlier ones done.
Status TensorCompNdCopy(const Tensor& src, Tensor& dst);

// Either side a block tensor (BLOCKND): through the block buffer's host
// staging tensors.
Status TensorBlockNdCopy(const Tensor& src, Tensor& dst);

}  // namespace vorn
