/*
 * Renders integer vectors for log text in two forms: the string form gives "[1,2]", the stream
 * form "[1, 2]", and both give "[]" when empty.
 */
#include <ostream>
#include <string>
#include <vector>

#include "vorn_log.h"

namespace vorn {

std::string VectorToString(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (int64_t v : values) {
    text += std::to_string(v);
    text += ',';
  }
  if (values.empty()) {
    text += ']';
  } else {
    // Overwrites the comma left by the last element.
    text.back() = ']';
  }
  return text;
}

}  // namespace vorn

namespace std {

ostream& operator<<(ostream& os, const vector<int64_t>& values) {
  os << '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      os << ", ";
    }
    os << values[i];
  }
  return os << ']';
}

}  // namespace std
