/*
 * Holds the size arithmetic that tells the semi-planar YUV formats apart. One part infers a format
 * from the sizes of two planes; the rest goes from a known format to chroma sides or whole-image
 * bytes. Overflow is carried as an empty optional and becomes INT64_MAX in the size functions.
 */
#include <limits>
#include <optional>
#include <vector>

#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_info_utils.h"
#include "vorn_yuv.h"

namespace vorn {

namespace {

// value x num / den, truncated toward zero; INT64_MAX when it does not fit.
int64_t ScaleSize(int64_t value, int64_t num, int64_t den) {
  // Multiplying first keeps the fraction until the end: 5 x 3 / 2 is 7, where 5 / 2 x 3 would give
  // 6.
  const std::optional<int64_t> product = utils::CheckedMul(value, num);
  return product ? *product / den : std::numeric_limits<int64_t>::max();
}

// Product of the last `count` dimensions (fewer when the rank is smaller).
std::optional<int64_t> TrailingProduct(const std::vector<int64_t>& shape, size_t count) {
  std::optional<int64_t> product = 1;
  // Stops at the first overflow, leaving product empty. An empty shape gives 1.
  for (size_t i = shape.size() > count ? shape.size() - count : 0; i < shape.size() && product;
       ++i) {
    product = utils::CheckedMul(*product, shape[i]);
  }
  return product;
}

// The plane rules of a format that is not YUV: a failed check and 0.
int64_t NotYUV() {
  VORN_CHECK_ERR(false, int64_t{0});
  return 0;
}

}  // namespace

bool IsYuv4xxsp(DataFmt format) {
  return format == DataFmt::YUV420SP || format == DataFmt::YUV422SP || format == DataFmt::YUV444SP;
}

// Batch dimensions are ignored. For a 4x4 Y plane of 16 bytes, 8 UV bytes mean YUV420SP, 16 mean
// YUV422SP and 32 mean YUV444SP.
DataFmt InferYUVFormat(const TensorInfo& y, const TensorInfo& uv) {
  const std::optional<int64_t> y_size = TrailingProduct(y.Shape(), 2);
  const std::optional<int64_t> uv_size = TrailingProduct(uv.Shape(), 3);
  const std::optional<int64_t> twice_uv = uv_size ? utils::CheckedMul(*uv_size, 2) : std::nullopt;
  if (y_size && twice_uv && *y_size == *twice_uv) {
    VORN_LOG_TAG(kInfo, VORN) << "InferYUVFormat get YUV420SP";
    return DataFmt::YUV420SP;
  }
  // A product that overflowed also ends up here.
  if (!y_size || !uv_size || *y_size != *uv_size) {
    VORN_LOG_TAG(kInfo, VORN) << "InferYUVFormat get YUV444SP";
    return DataFmt::YUV444SP;
  }
  VORN_LOG_TAG(kInfo, VORN) << "InferYUVFormat get YUV422SP";
  return DataFmt::YUV422SP;
}

int64_t GetUVHFromImgH(DataFmt format, int64_t h) {
  switch (format) {
    // An odd height rounds down: 5 rows give 2 chroma rows.
    case DataFmt::YUV420SP: return h / 2;
    case DataFmt::YUV422SP:
    case DataFmt::YUV444SP: return h;
    default: return NotYUV();
  }
}

int64_t GetUVWFromImgW(DataFmt format, int64_t w) {
  switch (format) {
    case DataFmt::YUV420SP:
    case DataFmt::YUV422SP: return w / 2;
    case DataFmt::YUV444SP: return w;
    default: return NotYUV();
  }
}

// 16 Y bytes give 24, 32 or 48 for the three formats in order. With odd sides YUV420SP can differ
// from the plane shapes: 5x5 gives 37 here, but its planes add up to 25 + 8 = 33.
int64_t GetYUVSizeFromYSize(DataFmt format, int64_t y_size) {
  switch (format) {
    case DataFmt::YUV420SP: return ScaleSize(y_size, 3, 2);
    case DataFmt::YUV422SP: return ScaleSize(y_size, 2, 1);
    case DataFmt::YUV444SP: return ScaleSize(y_size, 3, 1);
    default: return NotYUV();
  }
}

// The inverse view of the same images: 8, 16 and 32 UV bytes give 24, 32 and 48.
int64_t GetYUVSizeFromUVSize(DataFmt format, int64_t uv_size) {
  switch (format) {
    case DataFmt::YUV420SP: return ScaleSize(uv_size, 3, 1);
    case DataFmt::YUV422SP: return ScaleSize(uv_size, 2, 1);
    case DataFmt::YUV444SP: return ScaleSize(uv_size, 3, 2);
    default: return NotYUV();
  }
}

}  // namespace vorn
