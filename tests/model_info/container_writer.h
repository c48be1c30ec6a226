#pragma once

// Writes multi-device containers for the description tests: the tables a
// description reads (values, sub-tensors, operations with their block-start
// attributes, metadata) and embedded models placed in raw_data. Unset
// optionals are written as absent fields, as the model writer does.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn_container_generated.h"
#include "vorn_tools/model_spec.h"

namespace vorn::testing {

struct SubTensorSpec {
  std::optional<tools::TensorSpec> info;
  std::optional<std::vector<int32_t>> rois;
  std::optional<int32_t> dev_id;
};

struct TensorValueSpec {
  std::optional<tools::TensorSpec> info;
  std::optional<int32_t> dev_type;
  std::optional<std::vector<tools::KeyValueSpec>> attrs;
  std::optional<std::vector<SubTensorSpec>> sub_tensors;
};

// The special attribute of an operation. `tag` is the union tag written
// (it may name a member other than the one filled); a BlockStart attribute
// carries a DevQuant when `quant_infos` or `dev_quant` is set, else a DevId
// when `dev_id` is set.
struct SpecAttrSpec {
  uint8_t tag = binary::SpecAttr_BlockStartAttr;
  std::optional<int32_t> block_type;
  bool dev_quant = false;
  std::optional<std::vector<tools::QuantInfoSpec>> quant_infos;
  std::optional<int32_t> dev_id;

  static SpecAttrSpec FunctionQuant(std::vector<tools::QuantInfoSpec> infos);
  // A member of the given tag with no fields set.
  static SpecAttrSpec Tagged(uint8_t tag);
};

struct OperationSpec {
  std::optional<int32_t> op_type;
  std::optional<SpecAttrSpec> spec_attr;

  static OperationSpec BlockStart(SpecAttrSpec attr);
};

// `inputs` and `outputs` name entries of `values`: an index given in both
// lists refers to one table, written once.
struct ContainerSpec {
  std::vector<TensorValueSpec> values;
  std::optional<std::vector<size_t>> inputs;
  std::optional<std::vector<size_t>> outputs;
  std::optional<std::vector<OperationSpec>> operations;
  std::optional<std::vector<tools::KeyValueSpec>> metadata;
  // Placed one after another in raw_data, each listed in `models`.
  std::vector<std::vector<uint8_t>> models;
};

std::vector<uint8_t> BuildContainer(const ContainerSpec& spec);

// Two devices, each running an embedded copy of the "add" sample: inputs,
// outputs (the first output is the first input's table), a composite with
// sub-tensors, metadata and Function blocks with quant infos.
ContainerSpec SampleContainer();

}  // namespace vorn::testing
