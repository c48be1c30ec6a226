/*
 * Builds a composite tensor from the parts listed in its description. Each part goes back through
 * CreateTensor, so a part may itself be composite, and the parts are then merged at their start
 * offsets. The shape and offset count are checked before any part is created.
 */
#include <cstdint>
#include <vector>

#include "vorn/vorn_tensor.h"
#include "vorn_backend.h"
#include "vorn_check.h"
#include "vorn_model_generated.h"

namespace vorn::binary {

namespace {

// The offsets come from the model file: every part needs one start per
// dimension of the whole before any part is made.
bool HasOffsetsForEveryPart(const TensorInfo& info) {
  const uint64_t rank = info.shape()->size();
  const uint64_t parts = info.sub_tensor()->size();
  const uint64_t offsets = info.sub_tensor_offsets() ? info.sub_tensor_offsets()->size() : 0;
  // Three dimensions and 2 parts need at least 6 offsets. An absent list counts as 0, which passes
  // only when there is nothing to read.
  return offsets >= rank * parts;
}

}  // namespace

Status BackendBase::CreateCompNdTensor(const TensorInfo& info, ::vorn::Tensor& tensor) {
  VORN_CHECK_ERR(info.mem_type() == vorn::binary::DeviceType_COMPND, INVALID_ARGUMENT);
  VORN_CHECK_ERR(info.sub_tensor(), UNINITIALIZED);
  VORN_CHECK_ERR(info.shape(), INVALID_ARGUMENT, "a composite tensor needs its shape");
  VORN_CHECK_ERR(HasOffsetsForEveryPart(info), INVALID_ARGUMENT,
                 "a composite tensor needs one offset per dimension of each of its",
                 info.sub_tensor()->size(), "parts");
  const uint32_t rank = info.shape()->size();
  std::vector<::vorn::Tensor> parts;
  std::vector<std::vector<int64_t>> offsets;
  for (uint32_t k = 0; k < info.sub_tensor()->size(); ++k) {
    const TensorInfo* sub_info = info.sub_tensor()->Get(k);
    ::vorn::Tensor sub_tensor;
    VORN_CHECK_OK(CreateTensor(*sub_info, sub_tensor));
    parts.push_back(sub_tensor);
    std::vector<int64_t>& start = offsets.emplace_back();
    for (uint32_t d = 0; d < rank; ++d) {
      // Offsets lie flat, part after part: with rank 3, dimension 2 of part 1 is entry 1 * 3 + 2 =
      // 5.
      start.push_back(info.sub_tensor_offsets()->Get(k * rank + d));
    }
  }
  tensor = CompTensor::MergeCompNd(parts, offsets);
  VORN_CHECK_ERR(tensor.GetInitStatus() == vorn::OK, UNINITIALIZED);
  return OK;
}

}  // namespace vorn::binary
