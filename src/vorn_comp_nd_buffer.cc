/*
 * Builds the record of a composite tensor from sub-tensors and their offsets, and wraps it in a
 * Buffer whose data pointer is that record. CreateCompNdBuffer runs Init on a fresh record; Init
 * requires a lone sub-tensor to sit at zero and several to merge into one box that starts at the
 * origin. A record that passes goes into a container whose type GetCompNdBuffer later tests before
 * it hands the record out.
 */
#include "vorn_comp_nd_buffer.h"

#include <algorithm>
#include <memory>

#include "vorn_buffer_container.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_comp_nd_boxes.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {

namespace {

// The container of a composite buffer: its data pointer is the record, which
// dies with it. Its own type tells readers that the pointer is a record.
class CompNdBufferContainer : public BufferContainer {
 public:
  // release() hands the record to the base class, which holds it untyped; the deleter casts it
  // back so that the CompNdBuffer destructor runs and drops the sub-tensors.
  explicit CompNdBufferContainer(std::unique_ptr<CompNdBuffer> record)
      : BufferContainer(record.release(),
                        [](void* data) { delete static_cast<CompNdBuffer*>(data); }) {}

  const CompNdBuffer* Record() const { return static_cast<const CompNdBuffer*>(data_); }
};

Status InitSingle(CompNdBuffer& record, const std::vector<Tensor>& roi_tensors,
                  const std::vector<I64_VEC>& roi_offsets) {
  VORN_CHECK_ERR(roi_tensors[0].Info().Shape().size() == roi_offsets[0].size(),
                 Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(std::all_of(roi_offsets.begin(), roi_offsets.end(),
                             [](const I64_VEC& offset) {
                               return std::all_of(offset.begin(), offset.end(),
                                                  [](int64_t i) { return i == 0; });
                             }),
                 Status::INVALID_ARGUMENT);
  record.roi_tensors = roi_tensors;
  record.roi_offsets = roi_offsets;
  record.info = roi_tensors[0].Info().AsContiguous();
  return Status::OK;
}

// The rules every sub-tensor of a composite of two or more meets, so that
// merging compares boxes of one rank and no end coordinate overflows.
Status CheckPart(const std::vector<Tensor>& roi_tensors, const std::vector<I64_VEC>& roi_offsets,
                 size_t i) {
  VORN_CHECK_ERR(roi_tensors[0].Info().DataType() == roi_tensors[i].Info().DataType(),
                 Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(DataFmt::ND == roi_tensors[i].Info().Format(), Status::INVALID_ARGUMENT);
  const I64_VEC& shape = roi_tensors[i].Info().Shape();
  const I64_VEC& offset = roi_offsets[i];
  VORN_CHECK_ERR(shape.size() == roi_tensors[0].Info().Shape().size(), Status::INVALID_ARGUMENT,
                 "sub-tensor", i, "has another rank than sub-tensor 0");
  // Must precede the loop below, which indexes offset by the dimensions of shape.
  VORN_CHECK_ERR(offset.size() == shape.size(), Status::INVALID_ARGUMENT, "sub-tensor", i);
  VORN_CHECK_ERR(std::none_of(offset.begin(), offset.end(), [](int64_t o) { return o < 0; }),
                 Status::INVALID_ARGUMENT, "sub-tensor", i, "offset", VectorToString(offset));
  for (size_t j = 0; j < shape.size(); ++j) {
    VORN_CHECK_ERR(utils::CheckedAdd(offset[j], shape[j]).has_value(), Status::INVALID_ARGUMENT,
                   "sub-tensor", i, "offset", VectorToString(offset));
  }
  return Status::OK;
}

Status InitMany(CompNdBuffer& record, const std::vector<Tensor>& roi_tensors,
                const std::vector<I64_VEC>& roi_offsets) {
  std::vector<NdBox> list_shapes;
  for (size_t i = 0; i < roi_tensors.size(); ++i) {
    // Part 0 goes through the same checks. Each part passes before its box is stored, because
    // merging indexes the boxes by one rank and adds origin to extent unchecked.
    VORN_CHECK_OK(CheckPart(roi_tensors, roi_offsets, i));
    list_shapes.push_back(NdBox{roi_offsets[i], roi_tensors[i].Info().Shape()});
  }
  // Extents {2, 2} at {0, 0} and {2, 3} at {0, 2} merge into {2, 5}; a gap or an overlap leaves
  // more than one box.
  MergeNdBoxes(list_shapes);
  VORN_CHECK_ERR(list_shapes.size() == 1, Status::INVALID_ARGUMENT);
  // Stored before the last checks, so a failed Init can leave the record partly filled;
  // CreateCompNdBuffer drops such a record.
  record.roi_offsets = roi_offsets;
  record.roi_tensors = roi_tensors;
  const I64_VEC& shape = list_shapes[0].extent;
  for (size_t i = 0; i < roi_tensors.size(); ++i) {
    for (size_t j = 0; j < roi_offsets[i].size(); ++j) {
      // Merging accepts a box that starts anywhere, so this ties it to the origin: 1-D parts of
      // extent 2 at offsets 2 and 4 merge into extent 4, but the second ends at 6 and is refused.
      VORN_CHECK_ERR(roi_tensors[i].Info().Shape()[j] + roi_offsets[i][j] <= shape[j],
                     Status::INVALID_ARGUMENT);
    }
  }
  record.info = TensorInfo::CreateNDInfo(shape, roi_tensors[0].Info().DataType(), {}, 0);
  // CheckPart bounds one coordinate at a time; the product over all dimensions can still be too
  // large.
  VORN_CHECK_ERR(record.info.GetInitStatus() == Status::OK, Status::INVALID_ARGUMENT, "the whole",
                 VectorToString(shape), "has no representable size");
  return Status::OK;
}

}  // namespace

Status CompNdBuffer::Init(const std::vector<Tensor>& roi_tensors,
                          const std::vector<I64_VEC>& roi_offsets) {
  VORN_CHECK_ERR(!roi_tensors.empty(), Status::INVALID_ARGUMENT);
  VORN_CHECK_ERR(roi_tensors.size() == roi_offsets.size(), Status::INVALID_ARGUMENT);
  for (size_t i = 0; i < roi_tensors.size(); ++i) {
    VORN_CHECK_ERR(roi_tensors[i].Info().GetInitStatus() == Status::OK, Status::INVALID_ARGUMENT,
                   "sub-tensor", i);
  }
  if (roi_tensors.size() == 1) {
    return InitSingle(*this, roi_tensors, roi_offsets);
  }
  return InitMany(*this, roi_tensors, roi_offsets);
}

Buffer Buffer::BufferImpl::CreateCompNdBuffer(const std::vector<Tensor>& roi_tensors,
                                              const std::vector<I64_VEC>& roi_offsets) {
  auto record = std::make_unique<CompNdBuffer>();
  const Status status = record->Init(roi_tensors, roi_offsets);
  VORN_CHECK_ERR(status == Status::OK, Buffer());
  // Read before the move below, which leaves record null.
  const uint64_t size = record->info.MemSize();
  auto container = std::make_unique<CompNdBufferContainer>(std::move(record));
  return Buffer(
      std::make_shared<BufferImpl>(std::move(container), size, Device::COMPND, 0, nullptr, false));
}

// The returned pointer belongs to the buffer's container and is valid only while that container
// lives.
const CompNdBuffer* GetCompNdBuffer(const Buffer& buffer) {
  if (buffer.impl() == nullptr || buffer.Device() != Device::COMPND) {
    return nullptr;
  }
  const auto* container =
      dynamic_cast<const CompNdBufferContainer*>(buffer.impl()->GetContainer().get());
  return container != nullptr ? container->Record() : nullptr;
}

}  // namespace vorn
