#pragma once

#include <cstddef>
#include <string>

#include "vorn/vorn_status.h"
#include "vorn/vorn_types.h"

namespace vorn {

// Writes `count` elements from `data` as a one-dimensional NPY array. False
// when the file cannot be opened or written, or `count` does not fit the
// format's 32-bit shape; the reason goes to the standard error stream.
template <typename T>
bool SaveAsNumpy(const std::string& path, const T* data, size_t count);

// Writes the whole elements of `data_len` bytes as `dtype`. UNSUPPORTED for
// an unknown type, OUT_OF_RANGE for 2^32 elements or more, UNAVAILABLE for
// bytes without memory, ERR_UNDEFINED when the file is not written.
Status SaveAsNumpyByType(const std::string& path, const void* data, size_t data_len,
                         DataType dtype);

}  // namespace vorn
