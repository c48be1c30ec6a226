#include <locale>
#include <sstream>

#include "vorn_check.h"
#include "vorn_tensor_info_impl.h"
#include "vorn_tensor_info_utils.h"

namespace vorn {

namespace {

// " [<first zero point>, <first scale>]"; quantisation without zero points
// (symmetric) shows "none" in their place.
void WriteQuantInfo(std::ostream& os, const QuantInfo& quant_info) {
  os << ", quant_info: size=" << quant_info.scales.size() << " [";
  if (quant_info.zero_points.empty()) {
    os << "none";
  } else {
    os << quant_info.zero_points.front();
  }
  os << ", " << quant_info.scales.front() << "]";
}

}  // namespace

std::string TensorInfo::TensorInfoImpl::ToStr() const {
  const std::shared_ptr<QuantInfo>& quant_info = quant_info_;
  if (quant_info) {
    VORN_CHECK_ERR(quant_info->scales.size() > 0, std::string("[error] quant_info size <= 0!"));
  }
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << "TensorInfo: shape: " << DimsToString(shape_) << ", stride: " << DimsToString(stride_)
     << ", dtype: " << DataTypeToString(dtype_) << ", format: " << DataFmtToString(format_)
     << ", size: " << GetSize() << ", memsize: " << GetMemSize();
  if (quant_info) {
    WriteQuantInfo(os, *quant_info);
  }
  return os.str();
}

}  // namespace vorn
