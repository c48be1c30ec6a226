#pragma once

// Log statements and their gates. A statement is written as
//   VORN_LOG(kError) << "text " << value;
//   VORN_LOG_TAG(kInfo, Buffer) << "text";        // "[Buffer] text"
//   VORN_LOG_VAR(kDebug, expression);             // "[VORN] file:line:fn: expression = value"
// The gate is tested before any argument is evaluated, so a closed statement
// costs one load of a cached boolean and a branch.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <iomanip>
#include <ios>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn_log_tags.h"
#include "vorn_source_location.h"

namespace vorn {

enum LogLevel : int32_t { kAlways = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// Reads VORN_LOG_LEVEL at every call ("%d" rules, 2 when unset or unparsable).
bool IsLogLevelAtLeast(int32_t n);
// Reads VORN_LOG_TAGS at every call: "all" anywhere, or `tag` as a substring.
bool LogTagTextEnabled(std::string_view tag);

template <typename Tag>
bool LogTagEnabled() {
  return LogTagTextEnabled(Tag::Text());
}

template <LogLevel L>
bool LogEnabled() {
  static const bool enabled = IsLogLevelAtLeast(L);
  return enabled;
}

template <LogLevel L, typename Tag>
bool LogEnabled() {
  static const bool enabled = IsLogLevelAtLeast(L) && LogTagEnabled<Tag>();
  return enabled;
}

// Hands a finished line to the logger bound to `level`; never throws.
void EmitLog(LogLevel level, std::string_view text) noexcept;

namespace detail {

template <typename T>
struct IsIntVector : std::false_type {};
template <typename T, typename A>
struct IsIntVector<std::vector<T, A>> : std::is_integral<T> {};

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<
    T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

using SetPrecisionType = decltype(std::setprecision(0));

}  // namespace detail

template <LogLevel L>
class LogStream {
 public:
  explicit LogStream(bool enabled) : enabled_(enabled) {}
  LogStream(bool enabled, std::string_view tag) : enabled_(enabled) {
    if (enabled_) {
      Append("[");
      Append(tag);
      Append("] ");
    }
  }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  ~LogStream() {
    if (enabled_ && buffer_.size() > 0) {
      EmitLog(L, std::string_view(buffer_.data(), buffer_.size()));
    }
  }

  template <typename T>
  LogStream& operator<<(const T& value) {
    if (enabled_) {
      Append(value);
    }
    return *this;
  }

  LogStream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (manip == static_cast<std::ios_base& (*)(std::ios_base&)>(std::hex)) {
      hex_ = true;
    } else if (manip == static_cast<std::ios_base& (*)(std::ios_base&)>(std::dec)) {
      hex_ = false;
    }
    return *this;
  }

  LogStream& operator<<(const detail::SetPrecisionType&) { return *this; }

 private:
  template <typename T>
  void Append(const T& value) {
    try {
      AppendValue(value);
    } catch (...) {
      const std::string_view marker = "[LOG_FMT_ERR]";
      buffer_.append(marker.data(), marker.data() + marker.size());
    }
  }

  template <typename T>
  void AppendInteger(T value) {
    if (hex_) {
      fmt::format_to(fmt::appender(buffer_), "0x{:x}", value);
    } else {
      fmt::format_to(fmt::appender(buffer_), "{}", value);
    }
  }

  void AppendText(std::string_view text) { buffer_.append(text.data(), text.data() + text.size()); }

  template <typename T>
  void AppendValue(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_array_v<T>) {
      AppendText(std::string_view(value));
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      if (value == nullptr) {
        throw fmt::format_error("null string");
      }
      AppendText(value);
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
      AppendText(value);
    } else if constexpr (std::is_same_v<D, SourceLocation>) {
      AppendLocation(value);
    } else if constexpr (std::is_same_v<D, bool>) {
      AppendText(value ? "true" : "false");
    } else if constexpr (std::is_same_v<D, char>) {
      buffer_.push_back(value);
    } else if constexpr (std::is_integral_v<D>) {
      AppendInteger(value);
    } else if constexpr (std::is_enum_v<D>) {
      AppendInteger(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_floating_point_v<D>) {
      fmt::format_to(fmt::appender(buffer_), "{}", value);
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
      fmt::format_to(fmt::appender(buffer_), "0x{:x}", reinterpret_cast<uintptr_t>(value));
    } else if constexpr (detail::IsIntVector<D>::value) {
      fmt::format_to(fmt::appender(buffer_), "{}", value);
    } else {
      static_assert(detail::IsStreamable<D>::value, "type cannot be logged");
      std::ostringstream os;
      os.imbue(std::locale::classic());
      os << value;
      if (os.fail()) {
        throw fmt::format_error("stream output failed");
      }
      AppendText(os.str());
    }
  }

  void AppendLocation(const SourceLocation& loc) {
    AppendText(loc.file);
    fmt::format_to(fmt::appender(buffer_), ":{}:", loc.line);
    AppendText(loc.function);
    AppendText(": ");
  }

  bool enabled_;
  bool hex_ = false;
  fmt::basic_memory_buffer<char, 500> buffer_;
};

// Lets a whole statement be the void operand of a conditional expression.
struct LogVoidify {
  template <LogLevel L>
  void operator&(const LogStream<L>&) const {}
};

// "[", "a", ",", ... "]" with no spaces: [1,2] and [] for an empty vector.
std::string VectorToString(const std::vector<int64_t>& values);

}  // namespace vorn

namespace std {
// "[1, 2]" through the stream's own integer output; used where messages are
// composed in a string stream.
ostream& operator<<(ostream& os, const vector<int64_t>& values);
}  // namespace std

#define VORN_LOG(level)                          \
  !::vorn::LogEnabled<::vorn::LogLevel::level>() \
      ? (void)0                                  \
      : ::vorn::LogVoidify() & ::vorn::LogStream<::vorn::LogLevel::level>(true)

#define VORN_LOG_TAG(level, tag)                                       \
  !::vorn::LogEnabled<::vorn::LogLevel::level, ::vorn::log_tag::tag>() \
      ? (void)0                                                        \
      : ::vorn::LogVoidify() &                                         \
            ::vorn::LogStream<::vorn::LogLevel::level>(true, ::vorn::log_tag::tag::Text())

#define VORN_LOG_VAR(level, variable) \
  VORN_LOG_TAG(level, VORN) << VORN_SOURCE_LOCATION << #variable " = " << (variable)
