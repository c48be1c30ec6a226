#pragma once

// The writer reports a refused plan (INVALID_ARGUMENT) or a failed system
// call (UNAVAILABLE) with one line of text; it does not log, so tools and
// tests decide where the text goes.

#include <sstream>
#include <string>

#include "vorn/vorn_status.h"

namespace vorn::tools {

template <typename... Parts>
Status FailWith(Status status, std::string* error, const Parts&... parts) {
  if (error != nullptr) {
    std::ostringstream os;
    (os << ... << parts);
    *error = os.str();
  }
  return status;
}

template <typename... Parts>
Status Fail(std::string* error, const Parts&... parts) {
  return FailWith(INVALID_ARGUMENT, error, parts...);
}

}  // namespace vorn::tools

#define VORN_TOOLS_RETURN_IF_ERROR(expression)              \
  do {                                                      \
    const ::vorn::Status vorn_tools_status_ = (expression); \
    if (vorn_tools_status_ != ::vorn::OK) {                 \
      return vorn_tools_status_;                            \
    }                                                       \
  } while (0)
