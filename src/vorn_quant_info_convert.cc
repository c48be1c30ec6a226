#include <cstdint>
#include <vector>

#include "vorn/vorn_tensor_info.h"
#include "vorn_model_generated.h"
#include "vorn_utils.h"

namespace vorn {

namespace {

// An optional vector of the model file; an absent one reads as empty.
template <typename T>
class OptionalVector {
 public:
  explicit OptionalVector(const flatbuffers::Vector<T>* vector) : vector_(vector) {}
  uint32_t size() const { return vector_ == nullptr ? 0 : vector_->size(); }
  // Grows `to` to at least this length and copies the elements to its front.
  template <typename U>
  void CopyTo(std::vector<U>& to) const {
    if (to.size() < size()) {
      to.resize(size());
    }
    for (uint32_t i = 0; i < size(); ++i) {
      to[i] = vector_->Get(i);
    }
  }

 private:
  const flatbuffers::Vector<T>* vector_;
};

// The three vectors of a quantisation table that the runtime reads.
class QuantTable {
 public:
  explicit QuantTable(const binary::QuantInfo& table)
      : scale_(table.scale()), zero_point_(table.zero_point()), block_shape_(table.block_shape()) {}
  const OptionalVector<float>* scale() const { return &scale_; }
  const OptionalVector<float>* zero_point() const { return &zero_point_; }
  const OptionalVector<int64_t>* block_shape() const { return &block_shape_; }

 private:
  OptionalVector<float> scale_;
  OptionalVector<float> zero_point_;
  OptionalVector<int64_t> block_shape_;
};

}  // namespace

bool QuantInfoConvert(const binary::QuantInfo& table, QuantInfo& to) {
  const QuantTable from(table);
  VORN_CHECK_ERR(from.scale()->size() > 0, false);
  from.scale()->CopyTo(to.scales);
  from.zero_point()->CopyTo(to.zero_points);
  from.block_shape()->CopyTo(to.block_shape);
  return true;
}

Status QuantInfoConvertToStatus(const binary::QuantInfo& from, QuantInfo& to) {
  return QuantInfoConvert(from, to) ? Status::OK : Status::ERR_UNDEFINED;
}

}  // namespace vorn
