#pragma once

// Writes multi-device containers (`binary::Models` root, no identifier): the
// device list, the tensor values with their sub-tensors and attributes, the
// operation list with block-start attributes, metadata, and single-device
// models from BuildModel embedded as opaque bytes in raw_data. As with
// ModelPlan, an unset optional is written as an absent field and a set one
// is written even when it equals the schema default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/vorn_status.h"
#include "vorn_container_generated.h"
#include "vorn_tools/model_plan.h"

namespace vorn::tools {

struct DeviceEntryPlan {
  std::optional<std::string> backend_name;
  std::optional<int32_t> device_id;
};

struct SubTensorPlan {
  std::optional<TensorPlan> info;
  std::optional<std::vector<int32_t>> rois;
  std::optional<int32_t> dev_id;
};

struct TensorValuePlan {
  std::optional<TensorPlan> info;
  // Any 32-bit value, named by binary::DeviceType or not.
  std::optional<int32_t> dev_type;
  std::optional<std::vector<KeyValuePlan>> attrs;
  std::optional<std::vector<SubTensorPlan>> sub_tensors;
};

// The special attribute of an operation. `tag` is the union tag written: a
// SyncAttr tag writes a SyncAttr table, any other tag a BlockStartAttr table,
// so a tag may name a member other than the table behind it. The
// BlockStartAttr carries a DevQuant when `quant_infos` is set or `dev_quant`
// is true, else a DevId when `dev_id` is set, else no device attribute.
struct SpecAttrPlan {
  uint8_t tag = binary::SpecAttr_BlockStartAttr;
  // Any 32-bit value, named by binary::BlockType or not.
  std::optional<int32_t> block_type;
  bool dev_quant = false;
  std::optional<std::vector<QuantInfoPlan>> quant_infos;
  std::optional<int32_t> dev_id;

  // A Function block whose DevQuant holds `infos`.
  static SpecAttrPlan FunctionQuant(std::vector<QuantInfoPlan> infos);
  // An attribute of the given tag with no fields set.
  static SpecAttrPlan Tagged(uint8_t tag);
};

struct OperationPlan {
  // Any 32-bit value, named by binary::OpType or not.
  std::optional<int32_t> op_type;
  std::optional<SpecAttrPlan> spec_attr;

  static OperationPlan BlockStart(SpecAttrPlan attr);
};

// `inputs` and `outputs` name entries of `values` by index: an index listed
// in both refers to one table, written once.
struct ContainerPlan {
  std::optional<std::vector<DeviceEntryPlan>> devices;
  std::vector<TensorValuePlan> values;
  std::optional<std::vector<size_t>> inputs;
  std::optional<std::vector<size_t>> outputs;
  std::optional<std::vector<OperationPlan>> operations;
  std::optional<std::vector<KeyValuePlan>> metadata;
  // Placed one after another in raw_data, each on an 8-byte boundary and
  // listed in `models`; neither field is written when this is empty.
  std::vector<std::vector<uint8_t>> models;
};

// The bytes of the container; INVALID_ARGUMENT with a reason in `error`
// (when not null) for an input or output index that names no value or bytes
// that do not fit one FlatBuffer.
Status BuildContainer(const ContainerPlan& plan, std::vector<uint8_t>* out,
                      std::string* error = nullptr);

// BuildContainer, then the bytes into `path` (replaced when it exists).
Status WriteContainerFile(const ContainerPlan& plan, const std::string& path,
                          std::string* error = nullptr);

// Two devices of the "ra5" backend, each running an embedded copy of the
// "add" sample; two inputs and two outputs, the first output being the first
// input's table; a host value split into two sub-tensors, a composite value
// with a non-string attribute, metadata, and two Function blocks whose quant
// infos share the name "x".
Status MakeSampleContainer(ContainerPlan* plan, std::string* error = nullptr);

}  // namespace vorn::tools
