/*
 * Turns flatbuffers tables into picojson values, one function per kind of table or field. Absent
 * strings and vectors become empty strings and arrays, so the JSON keeps the same keys whether or
 * not a field was stored. TensorInfoToJson and QuantInfosToJson build their objects from the
 * smaller converters.
 */
#include "vorn_json_reader.h"

#include <string>
#include <utility>

namespace vorn::binary {
namespace {

// A vtable that lists no field (its own size 4, table size 4) followed by
// the table, whose first word points back 4 bytes to the vtable.
alignas(8) constexpr uint8_t kEmptyTable[] = {4, 0, 4, 0, 4, 0, 0, 0};
// Table pointers address the table and not its vtable. Starting here, the step back of 4 lands on
// the first byte of the array.
constexpr size_t kEmptyTableStart = 4;

picojson::value FloatVectorToJson(const flatbuffers::Vector<float>* values) {
  picojson::array numbers;
  if (values != nullptr) {
    for (const float value : *values) {
      // Widening to double is exact, so 0.1f shows up as about 0.100000001.
      numbers.emplace_back(static_cast<double>(value));
    }
  }
  return picojson::value(std::move(numbers));
}

}  // namespace

// Every field accessor used on this table finds no entry and returns its default, or null for
// strings and vectors. The storage is static, so the pointer stays valid.
const void* EmptyTable() { return kEmptyTable + kEmptyTableStart; }

picojson::value BinaryJsonReader::StringToJson(const flatbuffers::String* text) {
  if (text == nullptr) {
    return picojson::value(std::string());
  }
  return picojson::value(text->str());
}

picojson::value BinaryJsonReader::DataTypeToJson(const DataType& dtype) {
  // The class name and bit width are joined without a separator.
  return picojson::value(EnumNameDataTypeClass(dtype.type_class()) + std::to_string(dtype.bits()));
}

picojson::value BinaryJsonReader::DataFormatToJson(int32_t format) {
  return picojson::value(EnumNameDataFormat(static_cast<DataFormat>(format)));
}

picojson::value BinaryJsonReader::TensorInfoToJson(const TensorInfo& info) {
  picojson::object tensor;
  tensor["name"] = StringToJson(info.name());
  // A struct has no default to fall back on.
  tensor["dtype"] = info.dtype() != nullptr ? DataTypeToJson(*info.dtype()) : picojson::value();
  tensor["format"] = DataFormatToJson(info.format());
  tensor["shape"] = Int64VectorToJson(info.shape());
  tensor["stride"] = Int64VectorToJson(info.stride());
  tensor["block_layout"] = Int64VectorToJson(info.block_layout());
  return picojson::value(std::move(tensor));
}

picojson::value BinaryJsonReader::QuantInfosToJson(const TableVector<QuantInfo>* quant_infos) {
  picojson::object by_name;
  // An absent list gives an empty object, not null.
  if (quant_infos == nullptr) {
    return picojson::value(std::move(by_name));
  }
  for (const QuantInfo* quant : *quant_infos) {
    picojson::object member;
    member["scale"] = FloatVectorToJson(quant->scale());
    member["zero_point"] = FloatVectorToJson(quant->zero_point());
    member["block_shape"] = Int64VectorToJson(quant->block_shape());
    member["min"] = picojson::value(static_cast<double>(quant->min()));
    member["max"] = picojson::value(static_cast<double>(quant->max()));
    // Keyed by name, so a later entry replaces an earlier one of the same name, and all unnamed
    // entries share the empty key.
    by_name[quant->name() != nullptr ? quant->name()->str() : std::string()] =
        picojson::value(std::move(member));
  }
  return picojson::value(std::move(by_name));
}

}  // namespace vorn::binary
