#pragma once

// The element type, layout format and memory kind of every tensor. The
// numbers cross the exported interface and appear in log lines, and the
// format numbers are those of the model file, so none of them may change.

#include <cstdint>
#include <ostream>
#include <string>

#include "vorn/vorn_export.h"

namespace vorn {

enum DataType : int32_t {
  INT8 = 0,
  UINT8 = 1,
  INT16 = 2,
  UINT16 = 3,
  INT32 = 4,
  UINT32 = 5,
  FLOAT16 = 6,
  FLOAT32 = 7,
};

// 3 and 4 are the model file's NHWC and NCHW, which no runtime description
// carries.
enum DataFmt : int32_t {
  YUV420SP = 0,
  YUV422SP = 1,
  YUV444SP = 2,
  ND = 5,
};

enum Device : int32_t {
  CPU = 0,
  ZRTL = 1,
  DEV_INNER = 3,
  COMPND = 5,
  BLOCKND = 6,
};

// Bytes per element; an unknown type logs an error and gives all ones.
VORN_API uint64_t DataTypeSize(DataType dtype);
// True exactly when DataTypeToString gives "Unknown".
VORN_API bool IsUnknownDataType(DataType dtype);

// Names; any value without one gives "Unknown". DeviceToString names only
// CPU and ZRTL.
VORN_API std::string DataTypeToString(DataType dtype);
VORN_API std::string DataFmtToString(DataFmt format);
VORN_API std::string DeviceToString(Device device);

// The names above.
VORN_API std::ostream& operator<<(std::ostream& os, const DataType& dtype);
VORN_API std::ostream& operator<<(std::ostream& os, const DataFmt& format);
VORN_API std::ostream& operator<<(std::ostream& os, const Device& device);

}  // namespace vorn
