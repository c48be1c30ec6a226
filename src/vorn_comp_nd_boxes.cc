#include "vorn_comp_nd_boxes.h"

#include <algorithm>
#include <cstddef>

namespace vorn {

namespace {

// Grows `a` by `b` when the two share a face; false leaves both unchanged.
bool MergeInto(NdBox& a, const NdBox& b) {
  size_t touching = 0;
  size_t along = 0;
  for (size_t j = 0; j < a.extent.size(); ++j) {
    if (a.origin[j] + a.extent[j] == b.origin[j] || b.origin[j] + b.extent[j] == a.origin[j]) {
      ++touching;
      along = j;
    } else if (a.origin[j] != b.origin[j] || a.extent[j] != b.extent[j]) {
      return false;
    }
  }
  if (touching != 1) {
    return false;
  }
  a.extent[along] += b.extent[along];
  a.origin[along] = std::min(a.origin[along], b.origin[along]);
  return true;
}

// Merges the first box after boxes[a] that shares a face with it.
bool MergeOneAfter(std::vector<NdBox>& boxes, size_t a) {
  for (size_t b = a + 1; b < boxes.size(); ++b) {
    if (MergeInto(boxes[a], boxes[b])) {
      boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
      return true;
    }
  }
  return false;
}

}  // namespace

void MergeNdBoxes(std::vector<NdBox>& boxes) {
  size_t a = 0;
  while (a < boxes.size() && boxes.size() > 1) {
    // After a merge the scan starts again from the front, since the grown
    // box may now share a face with a box it passed before.
    a = MergeOneAfter(boxes, a) ? 0 : a + 1;
  }
}

}  // namespace vorn
