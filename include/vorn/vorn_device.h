#pragma once

#include <cstdint>
#include <string>

#include "vorn/vorn_export.h"

namespace vorn {

// The number of devices the named backend drives (an alias or the empty name
// for the default backend are accepted); -1 for an unknown backend, and a
// negative value whenever the count is unavailable.
VORN_API int64_t GetDeviceNum(const std::string& backend = "");

}  // namespace vorn
