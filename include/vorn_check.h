/*
 * Turns a failed condition, Status or driver code into an error log entry and an early return from
 * the function that uses the macro. The three macros evaluate their expression once, keep the
 * result in a local and build log text only on the failing path. The condition form formats its
 * value through CheckValueText and its message parts through MakeCheckMessage, while the other two
 * log the code as a number. Because the return sits inside the macro, anything acquired earlier
 * needs an owner that releases it on scope exit.
 */
#pragma once

// The check convention: a failed check logs one error line in a fixed grammar
// and makes the enclosing function return.
//   VORN_CHECK_ERR(condition, result, message parts...)
//   VORN_CHECK_OK(expression yielding a Status)
//   VORN_CHECK_DRIVER(expression yielding a driver code, 0 is success)

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "vorn/vorn_status.h"
#include "vorn_log.h"

namespace vorn {

// One space and then each part through standard stream output.
template <typename... Parts>
std::string MakeCheckMessage(const Parts&... parts) {
  if constexpr (sizeof...(Parts) == 0) {
    return std::string();
  } else {
    // The space goes before each part, so the parts "size" and 5 give " size 5", which can follow
    // the closing bracket of the status text directly.
    std::ostringstream os;
    ((os << ' ' << parts), ...);
    return os.str();
  }
}

template <typename First, typename Second>
std::string StrCat(const First& first, const Second& second) {
  std::ostringstream os;
  os << first << second;
  return os.str();
}

namespace detail {

// The text of a failed condition's value: decimal for integers and booleans,
// hexadecimal digits for pointers and handles.
template <typename T>
std::string CheckValueText(const T& value) {
  using D = std::decay_t<T>;
  std::ostringstream os;
  // The branches are chosen at compile time, so a class type need not support unary plus or the
  // casts of the branches it does not take.
  if constexpr (std::is_same_v<D, bool>) {
    os << (value ? 1 : 0);
  } else if constexpr (std::is_integral_v<D>) {
    // Unary plus promotes 8-bit integers to int; without it the stream would write them as
    // characters.
    os << +value;
  } else if constexpr (std::is_enum_v<D>) {
    // The cast gives the number even for enums such as DataType, whose own stream operator writes
    // a name.
    os << static_cast<int64_t>(value);
  } else if constexpr (std::is_pointer_v<D>) {
    // Going through uintptr_t keeps a char pointer from being streamed as a string; null gives
    // "0".
    os << std::hex << reinterpret_cast<uintptr_t>(value);
  } else {
    os << std::hex << (static_cast<bool>(value) ? 1 : 0);
  }
  return os.str();
}

}  // namespace detail
}  // namespace vorn

#if defined(__GNUC__)
#define VORN_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define VORN_UNLIKELY(x) (x)
#endif

// With n = 0, a check of n > 0 with the parts "n is" and n logs 'n > 0' FAILED! [Status: 0] n is
// 0. The result and the parts are evaluated only on failure, so they must not carry side effects
// the success path needs.
#define VORN_CHECK_ERR(condition, result, ...)                                                     \
  do {                                                                                             \
    const auto& vorn_check_value_ = (condition);                                                   \
    if (VORN_UNLIKELY(!vorn_check_value_)) {                                                       \
      VORN_LOG(kError) << VORN_SOURCE_LOCATION << "'" #condition "' FAILED!"                       \
                       << " [Status: " << ::vorn::detail::CheckValueText(vorn_check_value_) << "]" \
                       << ::vorn::MakeCheckMessage(__VA_ARGS__);                                   \
      return result;                                                                               \
    }                                                                                              \
  } while (0)

// The Status is returned unchanged, so nested uses log once per level.
#define VORN_CHECK_OK(expression)                                                   \
  do {                                                                              \
    const ::vorn::Status vorn_check_status_ = (expression);                         \
    if (VORN_UNLIKELY(vorn_check_status_ != ::vorn::OK)) {                          \
      VORN_LOG(kError) << VORN_SOURCE_LOCATION << "'" #expression " ' values: "     \
                       << static_cast<int32_t>(vorn_check_status_)                  \
                       << " !=" << static_cast<int32_t>(::vorn::OK) << " FAILED! "; \
      return vorn_check_status_;                                                    \
    }                                                                               \
  } while (0)

// Every nonzero code becomes ERR_KERNEL; the driver's own number survives only in the log.
#define VORN_CHECK_DRIVER(expression)                                                            \
  do {                                                                                           \
    const auto vorn_driver_code_ = (expression);                                                 \
    if (VORN_UNLIKELY(vorn_driver_code_ != 0)) {                                                 \
      VORN_LOG(kError) << VORN_SOURCE_LOCATION << "'" #expression                                \
                       << "' failed with driver error code: "                                    \
                       << static_cast<int64_t>(vorn_driver_code_) << " (expected: " << 0 << ")"; \
      return ::vorn::ERR_KERNEL;                                                                 \
    }                                                                                            \
  } while (0)
