#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>

#include "vorn_check.h"
#include "vorn_npy.h"
#include "vorn_npy_save.h"
#include "vorn_tensor_impl.h"

namespace vorn {

namespace {

constexpr size_t kMaxNpyCount = std::numeric_limits<uint32_t>::max();

// Untyped element memory that passes as a pointer to whichever element type
// the entry point of a data type takes.
struct ElementData {
  const void* bytes;

  template <typename T>
  operator const T*() const {
    return static_cast<const T*>(bytes);
  }
};

}  // namespace

template <typename T>
bool SaveAsNumpy(const std::string& path, const T* data, size_t count) {
  try {
    VORN_CHECK_ERR(count <= kMaxNpyCount, false);
    npy::NpyData<T> npy_data;
    // Copied byte-wise: a view's data need not be aligned for T.
    npy_data.data.resize(count);
    if (count > 0) {
      std::memcpy(npy_data.data.data(), data, count * sizeof(T));
    }
    npy_data.shape = {static_cast<uint32_t>(count)};
    npy_data.fortran_order = false;
    npy::WriteNpy(path, npy_data);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  return true;
}

template bool SaveAsNumpy<int8_t>(const std::string&, const int8_t*, size_t);
template bool SaveAsNumpy<uint8_t>(const std::string&, const uint8_t*, size_t);
template bool SaveAsNumpy<int16_t>(const std::string&, const int16_t*, size_t);
template bool SaveAsNumpy<uint16_t>(const std::string&, const uint16_t*, size_t);
template bool SaveAsNumpy<int32_t>(const std::string&, const int32_t*, size_t);
template bool SaveAsNumpy<uint32_t>(const std::string&, const uint32_t*, size_t);
template bool SaveAsNumpy<npy::float16_t>(const std::string&, const npy::float16_t*, size_t);
template bool SaveAsNumpy<float>(const std::string&, const float*, size_t);

Status SaveAsNumpyByType(const std::string& path, const void* bytes, size_t data_len,
                         DataType dtype) {
  if (IsUnknownDataType(dtype)) {
    return Status::UNSUPPORTED;
  }
  VORN_CHECK_ERR(data_len / DataTypeSize(dtype) <= kMaxNpyCount, Status::OUT_OF_RANGE,
                 "an NPY file holds fewer than 2^32 elements");
  VORN_CHECK_ERR(bytes != nullptr || data_len == 0, Status::UNAVAILABLE);
  const ElementData data{bytes};
  switch (dtype) {
    case INT8:
      VORN_CHECK_ERR(SaveAsNumpy<int8_t>(path, data, data_len / sizeof(int8_t)),
                     Status::ERR_UNDEFINED);
      break;
    case UINT8:
      VORN_CHECK_ERR(SaveAsNumpy<uint8_t>(path, data, data_len / sizeof(uint8_t)),
                     Status::ERR_UNDEFINED);
      break;
    case INT16:
      VORN_CHECK_ERR(SaveAsNumpy<int16_t>(path, data, data_len / sizeof(int16_t)),
                     Status::ERR_UNDEFINED);
      break;
    case UINT16:
      VORN_CHECK_ERR(SaveAsNumpy<uint16_t>(path, data, data_len / sizeof(uint16_t)),
                     Status::ERR_UNDEFINED);
      break;
    case INT32:
      VORN_CHECK_ERR(SaveAsNumpy<int32_t>(path, data, data_len / sizeof(int32_t)),
                     Status::ERR_UNDEFINED);
      break;
    case UINT32:
      VORN_CHECK_ERR(SaveAsNumpy<uint32_t>(path, data, data_len / sizeof(uint32_t)),
                     Status::ERR_UNDEFINED);
      break;
    case FLOAT16:
      VORN_CHECK_ERR(SaveAsNumpy<npy::float16_t>(path, data, data_len / sizeof(npy::float16_t)),
                     Status::ERR_UNDEFINED);
      break;
    case FLOAT32:
      VORN_CHECK_ERR(SaveAsNumpy<float>(path, data, data_len / sizeof(float)),
                     Status::ERR_UNDEFINED);
      break;
  }
  return Status::OK;
}

Status Tensor::TensorImpl::Save(const std::string& path) const {
  VORN_CHECK_ERR(buffer_.Device() == Device::CPU, Status::UNSUPPORTED);
  return SaveAsNumpyByType(path, buffer_.Data(), buffer_.Size(), info_.DataType());
}

Status Tensor::Save(const std::string& path) const {
  VORN_CHECK_ERR(pimpl_, Status::UNINITIALIZED);
  return pimpl_->Save(path);
}

}  // namespace vorn
