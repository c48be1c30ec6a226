#pragma once

#include <string_view>

namespace vorn {

// Where a check or variable statement was written: the file relative to the
// source root, the line and the enclosing function's qualified name.
struct SourceLocation {
  std::string_view file;
  int line;
  std::string_view function;
};

// Returns the part of `path` after `prefix` when `path` begins with a
// non-empty `prefix`, otherwise `path` unchanged.
constexpr std::string_view StripPathPrefix(std::string_view path, std::string_view prefix) {
  if (!prefix.empty() && path.substr(0, prefix.size()) == prefix) {
    return path.substr(prefix.size());
  }
  return path;
}

namespace detail {

constexpr bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view StripQualifiers(std::string_view s) {
  constexpr std::string_view kQualifiers[] = {" const", " volatile", " noexcept", " &&", " &"};
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (std::string_view q : kQualifiers) {
      if (EndsWith(s, q)) {
        s.remove_suffix(q.size());
        stripped = true;
      }
    }
  }
  return s;
}

// Index of the '(' that opens the parenthesised group ending at `close`.
constexpr std::size_t MatchingOpen(std::string_view s, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') {
      ++depth;
    } else if (s[i] == '(' && --depth == 0) {
      return i;
    }
  }
  return 0;
}

constexpr bool IsOpen(char c) { return c == '(' || c == '<' || c == '['; }
constexpr bool IsClose(char c) { return c == ')' || c == '>' || c == ']'; }

}  // namespace detail

// Turns the compiler's pretty function text ("int ns::C::f(int) const [with
// ...]") into the qualified name "ns::C::f".
constexpr std::string_view QualifiedFunctionName(std::string_view pretty) {
  const std::size_t with = pretty.find(" [with ");
  if (with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  pretty = detail::StripQualifiers(pretty);
  std::size_t end = pretty.size();
  if (end > 0 && pretty[end - 1] == ')') {
    end = detail::MatchingOpen(pretty, end - 1);
  }
  int depth = 0;
  std::size_t begin = 0;
  for (std::size_t i = end; i-- > 0;) {
    const char c = pretty[i];
    if (detail::IsClose(c)) {
      ++depth;
    } else if (detail::IsOpen(c)) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return pretty.substr(begin, end - begin);
}

}  // namespace vorn

#ifndef VORN_SOURCE_ROOT
#define VORN_SOURCE_ROOT ""
#endif

#define VORN_SOURCE_LOCATION                                       \
  ::vorn::SourceLocation {                                         \
    ::vorn::StripPathPrefix(__FILE__, VORN_SOURCE_ROOT), __LINE__, \
        ::vorn::QualifiedFunctionName(__PRETTY_FUNCTION__)         \
  }
