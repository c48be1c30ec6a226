/*
 * Turns a model plan into byte areas and one header per weight. Each section is checked, its
 * unstripped weights are appended to the chosen area, and the resulting offsets go into the
 * headers. On failure, the layout keeps whatever was placed before the bad section.
 */
#include "weight_layout.h"

#include "alignment.h"
#include "writer_error.h"

namespace vorn::tools {
namespace {

// Appends `bytes` at the next multiple of `alignment`; returns their offset.
uint64_t Place(std::vector<uint8_t>* area, const std::vector<uint8_t>& bytes, uint64_t alignment) {
  // Zero-pads up to the boundary: size 5 with alignment 4 gives (5 + 3) / 4 * 4 = 8, while size 8
  // stays 8. Alignment must be nonzero.
  area->resize((area->size() + alignment - 1) / alignment * alignment, 0);
  const uint64_t offset = area->size();
  area->insert(area->end(), bytes.begin(), bytes.end());
  return offset;
}

DataHeaderPlan HeaderOf(const WeightPlan& weight, uint64_t placed_offset) {
  DataHeaderPlan header;
  header.size = weight.size_override.value_or(weight.bytes.size());
  // An override changes only the recorded offset, not where the bytes were placed, and wins even
  // for a stripped weight.
  header.offset =
      weight.offset_override.value_or(weight.stripped ? kStrippedOffset : placed_offset);
  header.hash = weight.hash.value_or(ContentHash(weight.bytes));
  header.field_10 = weight.field_10;
  header.name = weight.name;
  return header;
}

}  // namespace

Status LayOutWeights(const ModelPlan& plan, WeightLayout* layout, std::string* error) {
  *layout = WeightLayout{};
  if (plan.raw_data) {
    layout->write_raw_data = true;
    layout->raw_data = *plan.raw_data;
  }
  if (!plan.weights) {
    return OK;
  }
  for (size_t s = 0; s < plan.weights->size(); ++s) {
    const WeightSectionPlan& section = (*plan.weights)[s];
    if (!IsValidAlignment(section.alignment)) {
      return Fail(error, "weight section ", s, ": alignment ", section.alignment,
                  " is not a power of two up to ", kMaxAlignment);
    }
    const bool in_raw_data = section.kind.value_or(0) == kRawDataSectionKind;
    SectionLayout placed;
    // Kind-3 sections share one area, so their offsets continue after the plan's own raw_data and
    // earlier sections.
    std::vector<uint8_t>* area = in_raw_data ? &layout->raw_data : &placed.data;
    for (const WeightPlan& weight : section.weights) {
      uint64_t offset = 0;
      if (!weight.stripped) {
        offset = Place(area, weight.bytes, section.alignment);
        // Set even when the weight has zero bytes.
        layout->write_raw_data = layout->write_raw_data || in_raw_data;
      }
      placed.headers.push_back(HeaderOf(weight, offset));
    }
    placed.write_data = section.force_data || !placed.data.empty();
    layout->sections.push_back(std::move(placed));
  }
  return OK;
}

}  // namespace vorn::tools
