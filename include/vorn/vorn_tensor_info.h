#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_types.h"

namespace vorn {

// Block-wise quantisation parameters: one zero point and one scale per block,
// and the extent of a block in every dimension.
struct VORN_API QuantInfo {
  std::vector<float> zero_points;
  std::vector<float> scales;
  std::vector<int64_t> block_shape;

  // Element-wise comparison of all three vectors (a NaN equals nothing).
  bool operator==(const QuantInfo& other) const;
  bool operator!=(const QuantInfo& other) const { return !(*this == other); }
};

// The memory layout of one tensor: shape, byte strides, element type, format,
// spare bytes after the data (span) and optional quantisation parameters. It
// owns no memory. Copies share one description, so in-place changes
// (SetQuantInfo, the status form of MergeYUV, the split of a YUV description)
// are seen by every copy; Clone gives an independent one.
//
// A YUV description (formats YUV420SP, YUV422SP, YUV444SP) has the shape
// [batch..., 3, h, w] and 2 x rank strides: those of the Y plane, those of the
// interleaved UV plane, then the byte offset of the UV plane.
class VORN_API TensorInfo {
 public:
  class TensorInfoImpl;

  // An UNINITIALIZED description: ND, INT8, rank 0, no strides, span 0.
  TensorInfo();
  TensorInfo(const TensorInfo& other);
  TensorInfo(TensorInfo&& other) noexcept;
  // Takes ownership of a heap-allocated implementation.
  explicit TensorInfo(TensorInfoImpl* impl);
  TensorInfo& operator=(const TensorInfo& other);
  TensorInfo& operator=(TensorInfo&& other) noexcept;
  ~TensorInfo();

  // An ND description; empty strides mean C order. A description whose sizes
  // cannot be computed exactly (unknown type, negative dimension or stride, a
  // size beyond 64 bits) keeps what it was given but reports INVALID_ARGUMENT.
  static TensorInfo CreateNDInfo(const std::vector<int64_t>& shape, ::vorn::DataType dtype,
                                 const std::vector<int64_t>& stride = {}, size_t span_size = 0);
  // A contiguous UINT8 YUV description of n images of w x h; GetInitStatus()
  // tells whether the format and the sides were accepted.
  static TensorInfo CreateYUVInfo(int64_t n, int64_t w, int64_t h, DataFmt yuv_format);
  static TensorInfo CreateYUVInfo(int64_t w, int64_t h, DataFmt yuv_format);
  // The YUV description of a Y plane and a UV plane, the UV plane starting at
  // the Y plane's memory size rounded up to 64 bytes; a default description on
  // failure.
  static TensorInfo MergeYUV(const TensorInfo& y, const TensorInfo& uv);
  // The same, written into `info` in place.
  static Status MergeYUV(const TensorInfo& y, const TensorInfo& uv, TensorInfo& info);

  const std::vector<int64_t>& Shape() const;
  const std::vector<int64_t>& Stride() const;
  ::vorn::DataType DataType() const;
  DataFmt Format() const;
  bool IsContiguous() const;
  size_t SpanSize() const;
  // The element size; 0 without implementation.
  size_t DataTypeSize() const;
  Status GetInitStatus() const;
  // The bytes the data spans.
  size_t Size() const;
  // Size() plus the span: what a buffer for the tensor needs.
  size_t MemSize() const;

  std::shared_ptr<QuantInfo> GetQuantInfo() const;
  // Replaces the quantisation parameters for every copy of this description.
  void SetQuantInfo(const std::shared_ptr<QuantInfo>& quant_info);

  // Same format, size, shape (a scalar equals [1]) and type, and the same
  // strides unless both are contiguous. Span and quantisation are ignored.
  bool operator==(const TensorInfo& other) const;
  bool operator!=(const TensorInfo& other) const;
  // Exactly the same shape, type and format.
  bool IsMatch(const TensorInfo& other) const;

  // New, independent descriptions.
  TensorInfo AsType(::vorn::DataType dtype) const;
  TensorInfo AsFormular() const;
  TensorInfo AsContiguous() const;
  TensorInfo Clone() const;

  std::shared_ptr<TensorInfoImpl>& impl() { return pimpl_; }
  const std::shared_ptr<TensorInfoImpl>& impl() const { return pimpl_; }

 private:
  std::shared_ptr<TensorInfoImpl> pimpl_;
};

// The text form: "TensorInfo: shape: [2,3,4], stride: [48,16,4], dtype: ...".
VORN_API std::ostream& operator<<(std::ostream& os, const TensorInfo& info);

}  // namespace vorn
