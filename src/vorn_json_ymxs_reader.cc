/*
 * Renders a verified multi-device container as JSON. Quant infos are spread over the operations,
 * so a first pass gathers them into a member of the reader, and the document is assembled
 * afterwards from that member and the container's own tables. The tensor rendering nests: a tensor
 * value holds its attributes and its sub-tensors, and both levels fall back to schema defaults
 * where the tensor info is absent.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "vorn_binary.h"
#include "vorn_json_reader.h"
#include "vorn_raw_data.h"

namespace vorn::binary {

// Verification comes before any state changes, so a rejected buffer leaves the collected quant
// infos as well as `document_` untouched.
bool YmxsReader::Parse(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!VerifyModelsBuffer(bytes, size)) {
    return false;
  }
  const Models& models = *GetModels(bytes);
  // Infos of a container parsed before must not leak into this one.
  quant_info_.clear();
  if (models.operations() != nullptr) {
    for (const Operation* operation : *models.operations()) {
      if (operation->op_type() == OpType_BlockStart) {
        CollectQuantInfos(operation->spec_attr_as_BlockStartAttr());
      }
    }
  }
  picojson::object document;
  document["input"] = TensorValuesToJson(models.inputs());
  document["output"] = TensorValuesToJson(models.outputs());
  document["info"] = AttrsToJson(models.metadata());
  // Copied rather than moved, so `quant_info_` still holds the infos after the parse.
  document["quant_info"] = picojson::value(quant_info_);
  document_ = picojson::value(std::move(document));
  return true;
}

// Two rules for equal names meet here: within one block the later info wins, in QuantInfosToJson,
// while across blocks the first wins, through emplace. If block A lists "x" with scales 0.5 and
// 0.25 and block B lists it with 1, the result is 0.25.
void YmxsReader::CollectQuantInfos(const BlockStartAttr* attribute) {
  if (attribute == nullptr || attribute->block_type() != BlockType_Function) {
    return;
  }
  const DevQuant* quant = attribute->dev_attr_as_DevQuant();
  if (quant == nullptr) {
    return;
  }
  // Kept in a named local because the loop walks a reference into it; a temporary in the loop
  // header could be destroyed before the first pass.
  const picojson::value infos = QuantInfosToJson(quant->quant_infos());
  for (const auto& [name, info] : infos.get<picojson::object>()) {
    quant_info_.emplace(name, info);
  }
}

picojson::value YmxsReader::TensorValuesToJson(const TableVector<TensorValue>* values) {
  picojson::array rendered;
  if (values == nullptr) {
    return picojson::value(std::move(rendered));
  }
  for (const TensorValue* value : *values) {
    picojson::object tensor;
    tensor["info"] = TensorInfoToJson(OrDefaults(value->info()));
    tensor["dev_type"] = picojson::value(EnumNameDeviceType(value->dev_type()));
    tensor["attrs"] = AttrsToJson(value->attrs());
    // The table's address identifies it: a value listed twice shows it twice.
    tensor["void_ptr"] = JsonUInt(reinterpret_cast<uintptr_t>(value));
    tensor["sub_tensors"] = SubTensorsToJson(value->sub_tensors());
    rendered.emplace_back(std::move(tensor));
  }
  return picojson::value(std::move(rendered));
}

picojson::value YmxsReader::SubTensorsToJson(const TableVector<SubTensor>* sub_tensors) {
  picojson::array rendered;
  if (sub_tensors == nullptr) {
    return picojson::value(std::move(rendered));
  }
  for (const SubTensor* sub_tensor : *sub_tensors) {
    picojson::object part;
    part["info"] = TensorInfoToJson(OrDefaults(sub_tensor->info()));
    part["rois"] = Int64VectorToJson(sub_tensor->rois());
    part["dev_id"] = JsonInt(sub_tensor->dev_id());
    rendered.emplace_back(std::move(part));
  }
  return picojson::value(std::move(rendered));
}

// An entry of another type and an empty string look the same in the result, whereas the
// single-device reader writes "null" for the former.
picojson::value YmxsReader::AttrsToJson(const TableVector<KeyValue>* attrs) {
  picojson::object rendered;
  const KeyValueMap entries(attrs);
  for (const auto& [key, entry] : entries.by_key_) {
    rendered[key] = entry->value_type() == Value_string ? StringToJson(entry->value_as_string())
                                                        : picojson::value(std::string());
  }
  return picojson::value(std::move(rendered));
}

}  // namespace vorn::binary
