#pragma once

// Plane rules of the YUV semi-planar formats: a full-size Y plane of one byte
// per pixel and one interleaved UV plane of two bytes per chroma sample.

#include <cstdint>

#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"

namespace vorn {

// YUV420SP, YUV422SP or YUV444SP.
bool IsYuv4xxsp(DataFmt format);
// The format whose chroma size fits the planes: h x w twice the UV bytes is
// YUV420SP, equal is YUV422SP, anything else YUV444SP.
DataFmt InferYUVFormat(const TensorInfo& y, const TensorInfo& uv);
// Chroma height and width of an image; 0 for a format that is not YUV.
int64_t GetUVHFromImgH(DataFmt format, int64_t h);
int64_t GetUVWFromImgW(DataFmt format, int64_t w);
// The bytes of a whole image from its Y bytes or from its UV bytes; 0 for a
// format that is not YUV, INT64_MAX when the product does not fit.
int64_t GetYUVSizeFromYSize(DataFmt format, int64_t y_size);
int64_t GetYUVSizeFromUVSize(DataFmt format, int64_t uv_size);

}  // namespace vorn
