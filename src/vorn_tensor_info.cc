/*
 * Forwards each call on a TensorInfo handle to the shared implementation behind it. Copying a
 * handle shares that implementation, while Clone makes a separate one. Moving from a handle leaves
 * its pointer null, so the methods read through Read or test the pointer themselves.
 */
#include "vorn/vorn_tensor_info.h"

#include "vorn_check.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {

namespace {

// A handle that was moved from reads as a default description.
const TensorInfo::TensorInfoImpl& Read(const std::shared_ptr<TensorInfo::TensorInfoImpl>& impl) {
  // Static because Shape and Stride return references into it, which have to stay valid after the
  // call.
  static const TensorInfo::TensorInfoImpl default_impl;
  return impl ? *impl : default_impl;
}

}  // namespace

bool QuantInfo::operator==(const QuantInfo& other) const {
  // Scales are compared exactly, without a tolerance.
  return zero_points == other.zero_points && scales == other.scales &&
         block_shape == other.block_shape;
}

TensorInfo::TensorInfo() : pimpl_(std::make_shared<TensorInfoImpl>()) {}
TensorInfo::TensorInfo(const TensorInfo& other) = default;
TensorInfo::TensorInfo(TensorInfo&& other) noexcept = default;
// Takes ownership of `impl`: the caller must not delete it or wrap the same pointer in a second
// handle.
TensorInfo::TensorInfo(TensorInfoImpl* impl) : pimpl_(impl) {}
TensorInfo& TensorInfo::operator=(const TensorInfo& other) = default;
TensorInfo& TensorInfo::operator=(TensorInfo&& other) noexcept = default;
TensorInfo::~TensorInfo() = default;

TensorInfo TensorInfo::CreateNDInfo(const std::vector<int64_t>& shape, ::vorn::DataType dtype,
                                    const std::vector<int64_t>& stride, size_t span_size) {
  TensorInfo info;
  // Success and failure return the same object, so a caller learns of a refusal from the state of
  // the description and not from a separate result.
  VORN_CHECK_ERR(TensorInfo::TensorInfoImpl::InitNdInfo(*info.pimpl_, shape, dtype, stride,
                                                        span_size) == Status::OK,
                 info);
  return info;
}

const std::vector<int64_t>& TensorInfo::Shape() const { return Read(pimpl_).GetShape(); }

const std::vector<int64_t>& TensorInfo::Stride() const { return Read(pimpl_).GetStride(); }

::vorn::DataType TensorInfo::DataType() const { return Read(pimpl_).GetDataType(); }

DataFmt TensorInfo::Format() const { return Read(pimpl_).GetFormat(); }

bool TensorInfo::IsContiguous() const { return Read(pimpl_).IsContiguous(); }

// An empty handle reports 0 here without consulting the default description.
size_t TensorInfo::SpanSize() const { return pimpl_ ? pimpl_->GetSpanSize() : 0; }

size_t TensorInfo::DataTypeSize() const { return pimpl_ ? pimpl_->GetElementSize() : 0; }

Status TensorInfo::GetInitStatus() const {
  return pimpl_ ? pimpl_->GetStatus() : Status::UNINITIALIZED;
}

size_t TensorInfo::Size() const { return Read(pimpl_).GetSize(); }

size_t TensorInfo::MemSize() const { return Read(pimpl_).GetMemSize(); }

std::shared_ptr<QuantInfo> TensorInfo::GetQuantInfo() const {
  return pimpl_ ? pimpl_->GetQuantInfo() : nullptr;
}

// The change shows through every handle that shares this implementation, so Clone first if only
// one of them should get it. On a moved-from handle the call does nothing.
void TensorInfo::SetQuantInfo(const std::shared_ptr<QuantInfo>& quant_info) {
  if (pimpl_) {
    pimpl_->GetQuantInfo() = quant_info;
  }
}

bool TensorInfo::operator==(const TensorInfo& other) const {
  // Compares the contents and not the pointers, so separately built descriptions can be equal. A
  // moved-from handle compares as a default description.
  return Read(pimpl_) == Read(other.pimpl_);
}

bool TensorInfo::operator!=(const TensorInfo& other) const { return !(*this == other); }

bool TensorInfo::IsMatch(const TensorInfo& other) const {
  return Read(pimpl_).IsMatch(Read(other.pimpl_));
}

TensorInfo TensorInfo::AsType(::vorn::DataType dtype) const { return Read(pimpl_).AsType(dtype); }

TensorInfo TensorInfo::AsFormular() const { return Read(pimpl_).AsFormular(); }

TensorInfo TensorInfo::AsContiguous() const { return Read(pimpl_).AsContiguous(); }

// The new implementation is a copy of the current one, or of the default description for a
// moved-from handle, so the result has an implementation even then.
TensorInfo TensorInfo::Clone() const { return TensorInfo(new TensorInfoImpl(Read(pimpl_))); }

std::ostream& operator<<(std::ostream& os, const TensorInfo& info) {
  return os << Read(info.impl()).ToStr();
}

}  // namespace vorn
