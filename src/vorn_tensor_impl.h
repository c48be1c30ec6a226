#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"

namespace vorn {

// The state behind a Tensor handle. Nothing changes it after construction,
// except views that fill a fresh implementation by assignment.
class Tensor::TensorImpl {
 public:
  // UNINITIALIZED, over an empty buffer, with a default description.
  TensorImpl() = default;
  // The checking constructor: OK when `info` is OK and, for a composite
  // buffer, the buffer's record describes the same tensor. The buffer's own
  // status plays no part.
  TensorImpl(const TensorInfo& info, const ::vorn::Buffer& buffer);
  // Copies the status and shares the buffer and the description.
  TensorImpl(const TensorImpl& other) = default;
  TensorImpl& operator=(const TensorImpl& other) = default;
  virtual ~TensorImpl() = default;

  // The work of Tensor::CreateHostTensor and Tensor::CreateDeviceTensor for
  // an OK description; a refused device request gives null.
  static std::shared_ptr<TensorImpl> CreateHostTensor(const TensorInfo& info, uint64_t size,
                                                      void* ptr);
  static std::shared_ptr<TensorImpl> CreateDeviceTensor(const TensorInfo& info, uint64_t size,
                                                        int device_id, const std::string& backend);
  Tensor Clone(bool copy_data) const;
  Status SplitYUV(Tensor& y, Tensor& uv) const;
  // Tensor::Save: the buffer of a host tensor as an NPY file.
  Status Save(const std::string& path) const;

  // The copy of Tensor::CopyTo for tensors that hold their elements behind
  // their buffer's data pointer (ND and YUV); CopyToNd copies one ND plane.
  Status CopyTo(const std::shared_ptr<TensorImpl>& dst) const;
  Status CopyToNd(const std::shared_ptr<TensorImpl>& dst) const;
  // Tensor::CastTo from this tensor into `tensor`.
  Status CastTo(const std::shared_ptr<TensorImpl>& tensor) const;
  // Make `dst` a view of part of `src` (see Tensor::SelectROI, SelectBatch).
  static Status SelectROI(const std::vector<int64_t>& roi_start, const std::vector<int64_t>& shape,
                          const TensorImpl& src, TensorImpl& dst);
  static Status SelectBatch(const std::vector<int64_t>& batch, const TensorImpl& src,
                            TensorImpl& dst);

  ::vorn::Buffer& GetBuffer() { return buffer_; }
  const ::vorn::Buffer& GetBuffer() const { return buffer_; }
  TensorInfo& GetInfo() { return info_; }
  const TensorInfo& GetInfo() const { return info_; }
  Status& GetStatus() { return status_; }
  Status GetStatus() const { return status_; }

 private:
  Status status_ = Status::UNINITIALIZED;
  ::vorn::Buffer buffer_;
  TensorInfo info_;
};

}  // namespace vorn
