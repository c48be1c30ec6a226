#pragma once

// Translation between the runtime's element types and formats and the model
// file's. Each converter returns true and writes the output, or returns false
// and leaves the output as it was; none of them logs.

#include "vorn/vorn_types.h"
#include "vorn_model_generated.h"

namespace vorn {

// The four runtime formats map to the model values of the same number and
// back; the model's FMT_NHWC and FMT_NCHW have no runtime form.
bool DataFormatConvert(const DataFmt& from, binary::DataFormat& to);
bool DataFormatConvert(const binary::DataFormat& from, DataFmt& to);

// Model to runtime: INT and UINT with 8, 16 or 32 bits, FLOAT with 16 or 32.
// Runtime to model: INT8, UINT8, INT16, INT32 and FLOAT32 only.
bool DataTypeConvert(const binary::DataType& from, DataType& to);
bool DataTypeConvert(const DataType& from, binary::DataType& to);

}  // namespace vorn
