#pragma once

// Environment settings. The accessors keep nothing: a setting that must not
// change while the library runs is kept by its user in a function-local
// static, so concurrent first uses read the environment once.

#include <cstdint>
#include <string>

namespace vorn {

// The value of `name`, or a copy of `default_value` when it is not set. Logs
// "GetEnv: <name> = <value>" (info, tag "Env"); the value part is empty when
// the variable is not set.
std::string GetEnv(const char* name, const char* default_value);

// `default_value` when `name` is not set, else whether its whole value equals
// `expected` byte for byte.
bool GetEnvBool(const char* name, const char* expected, bool default_value);

// `name` read as a base-10 signed 32-bit integer: leading white space, an
// optional sign and the longest run of digits; anything after the digits is
// ignored. `default_value` when there is no digit or the number does not fit.
int32_t GetEnvInt(const char* name, int32_t default_value);

// IO lazy mode (VORN_IO_LAZY_MODE exactly "1"), read at the first call and kept
// for the process: host allocation and model loading share this one value.
bool IsIOLazyMode();

}  // namespace vorn
