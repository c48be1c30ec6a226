#include "vorn_types_convert.h"

namespace vorn {
namespace {

bool IsRuntimeFormat(int32_t value) {
  return value == YUV420SP || value == YUV422SP || value == YUV444SP || value == ND;
}

struct TypePair {
  binary::DataTypeClass type_class;
  uint8_t bits;
  DataType dtype;
  // UINT16, UINT32 and FLOAT16 have no model form in the runtime-to-model
  // direction, although models carrying them are read.
  bool writable;
};

constexpr TypePair kTypePairs[] = {
    {binary::DataTypeClass_INT, 8, INT8, true},
    {binary::DataTypeClass_INT, 16, INT16, true},
    {binary::DataTypeClass_INT, 32, INT32, true},
    {binary::DataTypeClass_UINT, 8, UINT8, true},
    {binary::DataTypeClass_UINT, 16, UINT16, false},
    {binary::DataTypeClass_UINT, 32, UINT32, false},
    {binary::DataTypeClass_FLOAT, 16, FLOAT16, false},
    {binary::DataTypeClass_FLOAT, 32, FLOAT32, true},
};

}  // namespace

// The runtime formats carry the model's numbers, so both directions are a
// check of the value.
bool DataFormatConvert(const DataFmt& from, binary::DataFormat& to) {
  if (!IsRuntimeFormat(from)) {
    return false;
  }
  to = static_cast<binary::DataFormat>(from);
  return true;
}

bool DataFormatConvert(const binary::DataFormat& from, DataFmt& to) {
  if (!IsRuntimeFormat(from)) {
    return false;
  }
  to = static_cast<DataFmt>(from);
  return true;
}

bool DataTypeConvert(const binary::DataType& from, DataType& to) {
  for (const TypePair& pair : kTypePairs) {
    if (pair.type_class == from.type_class() && pair.bits == from.bits()) {
      to = pair.dtype;
      return true;
    }
  }
  return false;
}

bool DataTypeConvert(const DataType& from, binary::DataType& to) {
  for (const TypePair& pair : kTypePairs) {
    if (pair.dtype == from && pair.writable) {
      to = binary::DataType(pair.type_class, pair.bits, 0);
      return true;
    }
  }
  return false;
}

}  // namespace vorn
