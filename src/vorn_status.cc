/*
 * Prints a status as the name of its enumerator, for log lines and messages.
 */
#include "vorn/vorn_status.h"

namespace vorn {

std::ostream& operator<<(std::ostream& os, const Status& status) {
  switch (status) {
    case ERR_UNDEFINED: return os << "ERR_UNDEFINED";
    case OK: return os << "OK";
    case UNINITIALIZED: return os << "UNINITIALIZED";
    case OUT_OF_RANGE: return os << "OUT_OF_RANGE";
    case UNSUPPORTED: return os << "UNSUPPORTED";
    case INVALID_ARGUMENT: return os << "INVALID_ARGUMENT";
    case ALREADY_EXISTS: return os << "ALREADY_EXISTS";
    case PERMISSION_DENIED: return os << "PERMISSION_DENIED";
    case UNAVAILABLE: return os << "UNAVAILABLE";
    case UNAUTHENTICATED: return os << "UNAUTHENTICATED";
    case RESOURCE_EXHAUSTED: return os << "RESOURCE_EXHAUSTED";
    case TIMEOUT: return os << "TIMEOUT";
    case ERR_KERNEL: return os << "ERR_KERNEL";
    case ERR_FATAL: return os << "ERR_FATAL";
  }
  // Reached by values without a case: an unlisted 99 prints as UNKNOWN(99). The cast matters,
  // since inserting the status itself would call this operator again without end.
  return os << "UNKNOWN(" << static_cast<int32_t>(status) << ")";
}

}  // namespace vorn
