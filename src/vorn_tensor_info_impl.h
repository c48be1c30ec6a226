#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_tensor_info.h"

namespace vorn {

// The smallest rank of a YUV description: [3, h, w].
constexpr int64_t YUV_MIN_RANK = 3;

// The state behind a TensorInfo handle. Sizes never wrap: a size that cannot
// be represented exactly comes back as kInvalidSize, which no allocation
// satisfies.
class TensorInfo::TensorInfoImpl {
 public:
  static constexpr uint64_t kInvalidSize = UINT64_MAX;

  TensorInfoImpl() = default;
  // Copies every field; the quantisation parameters are shared.
  TensorInfoImpl(const TensorInfoImpl& other) = default;
  TensorInfoImpl& operator=(const TensorInfoImpl& other) = default;
  virtual ~TensorInfoImpl() = default;

  // Fills `info` as an ND description with what it is given. The result is
  // OK unless the sizes cannot be computed exactly (see CheckNdSizes), in
  // which case the description carries the same failed status.
  static Status InitNdInfo(TensorInfoImpl& info, const std::vector<int64_t>& shape,
                           ::vorn::DataType dtype, const std::vector<int64_t>& stride,
                           size_t span_size);
  // Fills `info` as a contiguous YUV description of shape batch + [3, h, w].
  static Status InitYUVInfo(TensorInfoImpl& info, int64_t w, int64_t h, DataFmt yuv_format,
                            const std::vector<int64_t>& batch = {});

  DataFmt& GetFormat() { return format_; }
  DataFmt GetFormat() const { return format_; }
  size_t& GetSpanSize() { return span_size_; }
  size_t GetSpanSize() const { return span_size_; }
  std::vector<int64_t>& GetShape() { return shape_; }
  const std::vector<int64_t>& GetShape() const { return shape_; }
  std::vector<int64_t>& GetStride() { return stride_; }
  const std::vector<int64_t>& GetStride() const { return stride_; }
  std::shared_ptr<QuantInfo>& GetQuantInfo() { return quant_info_; }
  const std::shared_ptr<QuantInfo>& GetQuantInfo() const { return quant_info_; }
  ::vorn::DataType& GetDataType() { return dtype_; }
  ::vorn::DataType GetDataType() const { return dtype_; }
  Status& GetStatus() { return status_; }
  Status GetStatus() const { return status_; }
  bool& GetContiguous() { return contiguous_; }
  bool IsContiguous() const { return contiguous_; }
  uint64_t GetElementSize() const;

  // The bytes the data spans (see the size rules of the ND and YUV layouts).
  uint64_t GetSize() const;
  // Product of the dimensions times the element size; for a YUV description
  // without strides there is no layout and the result is 0.
  uint64_t GetContiguousSize() const;
  // GetSize() plus the span, kInvalidSize when the sum does not fit.
  uint64_t GetMemSize() const;
  // OK when GetSize() and GetMemSize() are exact, else INVALID_ARGUMENT.
  Status CheckSizes() const;
  void UpdateContiguous();
  // The explicit strides, or the C-order strides of the shape. Always OK.
  Status GetFormularStrides(std::vector<int64_t>& out) const;
  // The C-order byte strides of the shape for the element size.
  std::vector<int64_t> GetCOrderStrides() const;
  // Strides that never increase from one dimension to the next.
  bool IsCOrder() const;
  bool IsMatch(const TensorInfoImpl& other) const;
  bool IsMatchWithOrder(const TensorInfoImpl& other) const;
  bool operator==(const TensorInfoImpl& other) const;
  bool operator!=(const TensorInfoImpl& other) const { return !(*this == other); }
  std::string ToStr() const;

  TensorInfo AsType(::vorn::DataType dtype) const;
  TensorInfo AsFormular() const;
  TensorInfo AsContiguous() const;

  bool isYUV() const;
  bool IsFormatND() const { return format_ == DataFmt::ND; }

  // YUV layout (rank >= 3): shapes of the two planes, h x w, the offset of
  // the UV plane and the number of Y strides.
  std::vector<int64_t> GetYShape() const;
  std::vector<int64_t> GetUVShape() const;
  int64_t GetYImgSize() const;
  int64_t GetUVOffset() const;
  int64_t GetYStrideLen() const;
  // The strides of a gap-free YUV layout. Consecutive images of a batch are
  // one image (Y bytes plus UV bytes) apart in both planes.
  std::vector<int64_t> GetYUVFormularStrides() const;
  bool VerifyYUVTensorInfo() const;
  static Status MergeYUV(const TensorInfo& y_ti, const TensorInfo& uv_ti, TensorInfo& info);
  // Writes the two plane descriptions (ND, UINT8) into y_ti and uv_ti.
  Status SplitYUV(TensorInfo& y_ti, TensorInfo& uv_ti) const;
  TensorInfo ToYUVContiguous() const;

 private:
  // The Y and UV groups of the stride vector and the size of one image.
  bool HasYUVStrideLayout() const;
  uint64_t GetYUVSize() const;
  uint64_t GetStridedSize() const;
  // All dimensions positive and no stride negative.
  bool HasPositiveYUVLayout() const;

  DataFmt format_ = DataFmt::ND;
  size_t span_size_ = 0;
  std::vector<int64_t> shape_;
  std::vector<int64_t> stride_;
  std::shared_ptr<QuantInfo> quant_info_;
  ::vorn::DataType dtype_ = INT8;
  Status status_ = Status::UNINITIALIZED;
  bool contiguous_ = true;
};

}  // namespace vorn
