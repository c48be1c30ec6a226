#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // Copies the elements into `dst`, a tensor of the same shape, data type and
  // format with a buffer of its own, whatever the places and layouts of the
  // two. Only `dst`'s memory changes, never its buffer or description.
  Status CopyTo(Tensor& dst) const;
  // This tensor in host memory: itself when it is there already, else a copy;
  // with `contiguous` a contiguous one.
  Tensor ToHost(bool contiguous = false) const;
  // This tensor, or a contiguous host copy of it.
  Tensor Contiguous() const;

  // Converts the elements into `dst`, a contiguous ND host tensor of the same
  // shape: a plain cast, or block-wise dequantisation when only this tensor
  // carries a QuantInfo, or quantisation when only `dst` does. Both must be
  // contiguous host tensors. Only `dst`'s memory changes.
  Status CastTo(Tensor& dst) const;
  // A new host tensor of this description with the type `dtype`, holding the
  // converted elements when `convert` is set; an empty tensor on failure.
  Tensor AsType(DataType dtype, bool convert) const;

  // Views sharing this tensor's memory: writing through one writes into this
  // tensor. SelectROI takes the region of `shape` from element `roi_start` of
  // an ND tensor; SelectBatch fixes the leading indices `d` of an ND or YUV
  // tensor. An empty tensor when refused.
  Tensor SelectROI(const std::vector<int64_t>& roi_start, const std::vector<int64_t>& shape) const;
  Tensor SelectBatch(const std::vector<int64_t>& d) const;

  // Writes the whole buffer of a host tensor as a one-dimensional NPY array of
  // its element type (shape, strides and span are not recorded; trailing bytes
  // that do not fill an element are left out). Device, composite and block
  // tensors give UNSUPPORTED.
  Status Save(const std::string& path) const;

  std::shared_ptr<TensorImpl>& impl() { return pimpl_; }
  const std::shared_ptr<TensorImpl>& impl() const { return pimpl_; }

 private:
  std::shared_ptr<TensorImpl> pimpl_;
};

// A tensor made of sub-tensors, each covering the region of its own shape
// from its offset inside the whole; its buffer (Device COMPND) holds no
// element memory. Copies share the tensor. Writing through a sub-tensor
// changes the composite's contents.
class VORN_API CompTensor {
 public:
  // Holds `tensor` when it is an initialised composite tensor, otherwise an
  // empty one (GetInitStatus() UNINITIALIZED, no sub-tensors).
  CompTensor(Tensor& tensor);
  CompTensor(Tensor&& tensor);
  CompTensor(const CompTensor& other);
  CompTensor(CompTensor&& other) noexcept;
  CompTensor& operator=(const CompTensor& other);
  CompTensor& operator=(CompTensor&& other) noexcept;
  ~CompTensor();

  Status GetInitStatus() const;
  Tensor& AsTensor();
  // The sub-tensors and their offsets; empty unless the held tensor is
  // composite.
  const std::vector<Tensor>& SubTensors() const;
  const std::vector<std::vector<int64_t>>& SubTensorOffsets() const;

  // The composite of `roi_tensors` at `roi_offsets`, which must tile one box
  // from the origin exactly, without overlap or gap, all of one rank and data
  // type (ND, or a single sub-tensor of any format at offset 0). An empty
  // tensor when refused.
  static Tensor MergeCompNd(const std::vector<Tensor>& roi_tensors,
                            const std::vector<std::vector<int64_t>>& roi_offsets);

 private:
  Tensor tensor_;
};

}  // namespace vorn
