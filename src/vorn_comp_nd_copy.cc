#include <vector>

#include "vorn_check.h"
#include "vorn_layout_copy.h"

namespace vorn {

namespace {

// Hands `copy` the plain ND tensor's region at each sub-tensor's offset and
// the sub-tensor, in the order of the sub-tensors; stops at the first failure.
// A composite side that is not initialised, or not composite at all, has no
// sub-tensors to walk and is refused rather than copied as nothing.
template <typename CopyFn>
Status ForEachRegion(const Tensor& plain, const Tensor& composite, const CopyFn& copy) {
  VORN_CHECK_OK(composite.GetInitStatus());
  const CompTensor comp(Tensor{composite});
  VORN_CHECK_ERR(comp.GetInitStatus() == Status::OK, Status::INVALID_ARGUMENT);
  const std::vector<Tensor>& sub_tensors = comp.SubTensors();
  const std::vector<std::vector<int64_t>>& offsets = comp.SubTensorOffsets();
  for (size_t i = 0; i < sub_tensors.size(); ++i) {
    const Tensor roi_tensor = plain.SelectROI(offsets[i], sub_tensors[i].Info().Shape());
    const Status status = copy(roi_tensor, sub_tensors[i]);
    if (status != Status::OK) {
      return status;
    }
  }
  return Status::OK;
}

}  // namespace

Status TensorCompNdCopy(const Tensor& src, Tensor& dst) {
  VORN_CHECK_ERR(src.Info().Shape() == dst.Info().Shape(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(src.Info().DataType() == dst.Info().DataType(), Status::INVALID_ARGUMENT);
  if (src.Device() != Device::COMPND) {
    VORN_CHECK_ERR(src.Info().Format() == vorn::DataFmt::ND, Status::INVALID_ARGUMENT);
    return ForEachRegion(src, dst, [](const Tensor& roi_tensor, const Tensor& part) {
      // A copy of the handle: the destination's memory is shared, not copied.
      Tensor sub_tensor = part;
      VORN_CHECK_OK(roi_tensor.CopyTo(sub_tensor));
      return Status::OK;
    });
  }
  if (dst.Device() != Device::COMPND) {
    VORN_CHECK_ERR(dst.Info().Format() == vorn::DataFmt::ND, Status::INVALID_ARGUMENT);
    return ForEachRegion(dst, src, [](const Tensor& view, const Tensor& sub_tensor) {
      Tensor roi_tensor = view;
      VORN_CHECK_OK(sub_tensor.CopyTo(roi_tensor));
      return Status::OK;
    });
  }
  VORN_LOG(kError) << "TensorCompNdCopy in this version not support two CompND Tensor";
  return Status::UNSUPPORTED;
}

}  // namespace vorn
