#pragma once

#include <cstdint>
#include <ostream>

#include "vorn/vorn_export.h"

namespace vorn {

// The result of nearly every operation; OK is the only success value.
enum Status : int32_t {
  ERR_UNDEFINED = -1,
  OK = 0,
  UNINITIALIZED = 1,
  OUT_OF_RANGE = 2,
  UNSUPPORTED = 3,
  INVALID_ARGUMENT = 4,
  ALREADY_EXISTS = 5,
  PERMISSION_DENIED = 6,
  UNAVAILABLE = 7,
  UNAUTHENTICATED = 8,
  RESOURCE_EXHAUSTED = 9,
  TIMEOUT = 10,
  ERR_KERNEL = 11,
  ERR_FATAL = 12,
};

// Writes the enumerator's name, or "UNKNOWN(<value>)" for any other value.
VORN_API std::ostream& operator<<(std::ostream& os, const Status& status);

}  // namespace vorn
