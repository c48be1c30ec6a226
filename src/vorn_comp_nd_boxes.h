#pragma once

#include <vector>

#include "vorn_utils.h"

namespace vorn {

// An axis-aligned box of elements: where it starts and how far it reaches
// along every dimension.
struct NdBox {
  I64_VEC origin;
  I64_VEC extent;
};

// Merges pairs of boxes that share a face (they touch along exactly one
// dimension and agree along all others) until no pair merges. Boxes that
// overlap, coincide or only meet at an edge never merge, so a set that tiles
// one box is reduced to it only when it can be reduced one pair at a time.
// Every origin plus extent must be representable.
void MergeNdBoxes(std::vector<NdBox>& boxes);

}  // namespace vorn
