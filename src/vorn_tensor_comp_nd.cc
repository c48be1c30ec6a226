/*
 * Wraps a tensor on the COMPND device and exposes the sub-tensors and offsets recorded in its
 * buffer. The constructors take over composite tensors only, and MergeCompNd builds such a tensor
 * from its parts.
 */
#include "vorn/vorn_tensor.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_comp_nd_buffer.h"

namespace vorn {

namespace {

bool IsCompositeTensor(const Tensor& tensor) {
  // The status comes first because Device() dereferences state that a moved-from tensor lacks.
  return tensor.GetInitStatus() == Status::OK && tensor.Device() == Device::COMPND;
}

// The record of the held tensor, null unless it is composite: a tensor put in
// through AsTensor() may be anything.
const CompNdBuffer* RecordOf(const Tensor& tensor) {
  return tensor.impl() != nullptr ? GetCompNdBuffer(tensor.Buffer()) : nullptr;
}

}  // namespace

CompTensor::CompTensor(Tensor& tensor) {
  if (IsCompositeTensor(tensor)) {
    tensor_ = tensor;
  }
}

CompTensor::CompTensor(Tensor&& tensor) {
  // The move happens only on a match, so a rejected tensor stays intact with the caller.
  if (IsCompositeTensor(tensor)) {
    tensor_ = std::move(tensor);
  }
}

CompTensor::CompTensor(const CompTensor& other) = default;
CompTensor::CompTensor(CompTensor&& other) noexcept = default;
CompTensor& CompTensor::operator=(const CompTensor& other) = default;
CompTensor& CompTensor::operator=(CompTensor&& other) noexcept = default;
CompTensor::~CompTensor() = default;

Status CompTensor::GetInitStatus() const { return tensor_.GetInitStatus(); }

Tensor& CompTensor::AsTensor() { return tensor_; }

const std::vector<Tensor>& CompTensor::SubTensors() const {
  // Static, so the empty result can be returned by reference. A non-empty result lives in the
  // buffer's record and must not outlive it.
  static const std::vector<Tensor> kNone;
  const CompNdBuffer* record = RecordOf(tensor_);
  return record != nullptr ? record->roi_tensors : kNone;
}

const std::vector<std::vector<int64_t>>& CompTensor::SubTensorOffsets() const {
  static const std::vector<std::vector<int64_t>> kNone;
  const CompNdBuffer* record = RecordOf(tensor_);
  return record != nullptr ? record->roi_offsets : kNone;
}

Tensor CompTensor::MergeCompNd(const std::vector<Tensor>& roi_tensors,
                               const std::vector<std::vector<int64_t>>& roi_offsets) {
  const Buffer buffer = Buffer::BufferImpl::CreateCompNdBuffer(roi_tensors, roi_offsets);
  // Has to pass before the record is dereferenced below; a failed merge gives a
  // default-constructed tensor.
  VORN_CHECK_ERR(buffer.GetInitStatus() == Status::OK, Tensor());
  // The info is taken from the new record, so the tensor's description and its parts have one
  // source.
  return Tensor(GetCompNdBuffer(buffer)->Info(), buffer);
}

}  // namespace vorn
