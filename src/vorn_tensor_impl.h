#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

// Whether the record behind a composite (COMPND) buffer describes `info`.
bool CompNdRecordMatches(const void* record, const TensorInfo& info);

}  // namespace vorn
