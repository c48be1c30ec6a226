#pragma once

#include <string>

#include "vorn/vorn_export.h"

namespace vorn {

// The library's version, commit state, build time and build date, three lines
// without a final line feed. The same string object on every call.
VORN_API const std::string& GetVersion();

}  // namespace vorn
