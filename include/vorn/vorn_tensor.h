#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"

namespace vorn {

// A tensor description over a buffer in host or device memory. Copies share
// one tensor; the description is shared with the handle it was made from, so
// a later SetQuantInfo on that handle is seen by the tensor.
class VORN_API Tensor {
 public:
  class TensorImpl;

  // UNINITIALIZED, over an empty buffer, with a default description.
  Tensor();
  // Checks the description (and a composite buffer's record); GetInitStatus()
  // tells the outcome. A valid description over an empty buffer is OK.
  Tensor(const TensorInfo& info, const ::vorn::Buffer& buffer);
  Tensor(const Tensor& other);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(const Tensor& other);
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  // A host tensor over `ptr` (the caller keeps the memory alive) or, without
  // a pointer, over `size` new bytes. A size of 0 stands for info.MemSize();
  // a smaller non-zero size gives INVALID_ARGUMENT.
  static Tensor CreateHostTensor(const TensorInfo& info, uint64_t size = 0, void* ptr = nullptr);
  // A tensor over `size` new bytes (0: info.MemSize()) on a device of the
  // named backend; OK exactly when the device memory was made.
  static Tensor CreateDeviceTensor(const TensorInfo& info, uint64_t size = 0, int device_id = 0,
                                   const std::string& backend = "");

  const TensorInfo& Info() const;
  ::vorn::Buffer& Buffer() const;
  void* Data() const;
  ::vorn::Device Device() const;
  int DeviceId() const;
  // info.MemSize(); 0 without implementation.
  uint64_t MemSize() const;
  Status GetInitStatus() const;

  // Same data address and equal descriptions.
  bool operator==(const Tensor& other) const noexcept;
  bool operator!=(const Tensor& other) const noexcept;

  // A tensor over a new buffer like this one's, with the bytes copied when
  // `copy_data` is set; it shares the description.
  Tensor Clone(bool copy_data = true) const;
  // The same buffer with the description's strides written out.
  Tensor AsFormular() const;
  // Views of the Y and UV planes of a YUV tensor; both keep this tensor's
  // memory alive.
  Status SplitYUV(Tensor& y, Tensor& uv) const;

  std::shared_ptr<TensorImpl>& impl() { return pimpl_; }
  const std::shared_ptr<TensorImpl>& impl() const { return pimpl_; }

 private:
  std::shared_ptr<TensorImpl> pimpl_;
};

}  // namespace vorn
