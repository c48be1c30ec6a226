#pragma once

// Reading and writing the bytes behind tensors in host memory or in the
// memory of a fake device, and laying element values out by byte strides.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_device.h"
#include "vorn/vorn_tensor.h"
#include "vorn_tensor_info_impl.h"

namespace vorn::testing {

class TensorBytes {
 public:
  explicit TensorBytes(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

  // Every byte of the tensor's buffer.
  std::vector<uint8_t> Read(const Tensor& tensor) const {
    std::vector<uint8_t> bytes(tensor.Buffer().Size());
    if (tensor.Device() == CPU) {
      std::memcpy(bytes.data(), tensor.Data(), bytes.size());
    } else {
      EXPECT_TRUE(device_->Read(tensor.Data(), bytes.data(), bytes.size()));
    }
    return bytes;
  }

  void Write(const Tensor& tensor, const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(bytes.size(), tensor.Buffer().Size());
    if (tensor.Device() == CPU) {
      std::memcpy(tensor.Data(), bytes.data(), bytes.size());
    } else {
      ASSERT_TRUE(device_->Write(tensor.Data(), bytes.data(), bytes.size()));
    }
  }

  void Fill(const Tensor& tensor, uint8_t value) const {
    Write(tensor, std::vector<uint8_t>(tensor.Buffer().Size(), value));
  }

 private:
  std::shared_ptr<FakeDevice> device_;
};

// The byte offsets of the elements of `info`, in C order of their indices.
inline std::vector<uint64_t> ElementOffsets(const TensorInfo& info) {
  std::vector<int64_t> strides;
  info.impl()->GetFormularStrides(strides);
  const std::vector<int64_t>& shape = info.Shape();
  std::vector<uint64_t> offsets = {0};
  for (size_t d = 0; d < shape.size(); ++d) {
    std::vector<uint64_t> next;
    for (uint64_t base : offsets) {
      for (int64_t i = 0; i < shape[d]; ++i) {
        next.push_back(base + static_cast<uint64_t>(i * strides[d]));
      }
    }
    offsets = std::move(next);
  }
  return offsets;
}

// The elements of a tensor, each as its bytes, in C order of their indices.
inline std::vector<std::vector<uint8_t>> Elements(const TensorBytes& memory, const Tensor& tensor) {
  const std::vector<uint8_t> bytes = memory.Read(tensor);
  const size_t width = tensor.Info().DataTypeSize();
  std::vector<std::vector<uint8_t>> elements;
  for (uint64_t offset : ElementOffsets(tensor.Info())) {
    elements.emplace_back(bytes.begin() + offset, bytes.begin() + offset + width);
  }
  return elements;
}

// Element k gets the bytes k + 1, k + 2, ... (each element distinct).
inline std::vector<std::vector<uint8_t>> Pattern(size_t count, size_t width) {
  std::vector<std::vector<uint8_t>> elements(count, std::vector<uint8_t>(width));
  for (size_t k = 0; k < count; ++k) {
    for (size_t b = 0; b < width; ++b) {
      elements[k][b] = static_cast<uint8_t>(k * width + b + 1);
    }
  }
  return elements;
}

inline void PutElements(const TensorBytes& memory, const Tensor& tensor,
                        const std::vector<std::vector<uint8_t>>& elements) {
  std::vector<uint8_t> bytes = memory.Read(tensor);
  const std::vector<uint64_t> offsets = ElementOffsets(tensor.Info());
  ASSERT_EQ(offsets.size(), elements.size());
  for (size_t k = 0; k < offsets.size(); ++k) {
    std::copy(elements[k].begin(), elements[k].end(), bytes.begin() + offsets[k]);
  }
  memory.Write(tensor, bytes);
}

// An ND description that keeps no strides at all (C order by default).
inline TensorInfo BareInfo(const std::vector<int64_t>& shape, DataType dtype,
                           size_t span_size = 0) {
  auto* impl = new TensorInfo::TensorInfoImpl();
  impl->GetShape() = shape;
  impl->GetDataType() = dtype;
  impl->GetSpanSize() = span_size;
  impl->GetStatus() = Status::OK;
  return TensorInfo(impl);
}

}  // namespace vorn::testing
