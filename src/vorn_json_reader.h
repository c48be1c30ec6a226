#pragma once

// The readers behind the model description: each verifies the bytes as one
// model kind and renders what it finds as a JSON document. The renderings of
// the elements both kinds share live in BinaryJsonReader; they read the
// verified tables in place and never change them.

#include <cstddef>
#include <cstdint>

#include "vorn_container_generated.h"
#include "vorn_json.h"
#include "vorn_model_generated.h"

namespace vorn::binary {

template <typename T>
using TableVector = flatbuffers::Vector<flatbuffers::Offset<T>>;

// A table without fields, whose accessors all give the schema defaults (null
// for tables, strings, vectors, unions and structs).
const void* EmptyTable();

// The table, or the empty table when it is absent: an absent table renders
// as one whose fields all hold their defaults.
template <typename T>
const T& OrDefaults(const T* table) {
  return table != nullptr ? *table : *static_cast<const T*>(EmptyTable());
}

struct BinaryJsonReader {
  // True when the bytes are a model of the reader's kind; `document_` then
  // holds its description. False leaves `document_` as it was.
  virtual bool Parse(const void* data, size_t size) = 0;
  virtual ~BinaryJsonReader() = default;

  // Null gives the empty string.
  static picojson::value StringToJson(const flatbuffers::String* text);
  // The class name followed by the bit count ("FLOAT16"); a class without a
  // name gives the bit count alone.
  static picojson::value DataTypeToJson(const DataType& dtype);
  // The format name, or the empty string for a value without one.
  static picojson::value DataFormatToJson(int32_t format);
  // Each element as a signed 64-bit integer; narrower signed elements are
  // sign-extended.
  template <typename Iterator>
  static picojson::value Int64VectorToJson(Iterator begin, Iterator end);
  // Null gives an empty array.
  template <typename T>
  static picojson::value Int64VectorToJson(const flatbuffers::Vector<T>* values);
  static picojson::value TensorInfoToJson(const TensorInfo& info);
  // One member per quant info, keyed by name; of two with one name the later
  // counts. A scale, zero point, minimum or maximum that is not finite throws
  // std::overflow_error (picojson stores finite numbers only).
  static picojson::value QuantInfosToJson(const TableVector<QuantInfo>* quant_infos);

  picojson::value document_;
};

// A single-device model (`binary::Model`).
struct YmxReader : BinaryJsonReader {
  bool Parse(const void* data, size_t size) override;

  static picojson::value InfoToJson(const Model& model);
  static picojson::value MemUsageToJson(const Model& model);
  static picojson::value TensorInfosToJson(const TableVector<TensorInfo>* infos);
};

// A multi-device container (`binary::Models`).
struct YmxsReader : BinaryJsonReader {
  bool Parse(const void* data, size_t size) override;

  // Adds the quant infos of a Function block's DevQuant to `quant_info_`;
  // a name already there keeps its first values.
  void CollectQuantInfos(const BlockStartAttr* attribute);

  static picojson::value TensorValuesToJson(const TableVector<TensorValue>* values);
  static picojson::value SubTensorsToJson(const TableVector<SubTensor>* sub_tensors);
  // Each key once, the last entry of a key counting; string values as they
  // are, any other value as the empty string.
  static picojson::value AttrsToJson(const TableVector<KeyValue>* attrs);

  picojson::object quant_info_;
};

template <typename Iterator>
picojson::value BinaryJsonReader::Int64VectorToJson(Iterator begin, Iterator end) {
  picojson::array values;
  for (Iterator it = begin; it != end; ++it) {
    values.push_back(JsonInt(static_cast<int64_t>(*it)));
  }
  return picojson::value(std::move(values));
}

template <typename T>
picojson::value BinaryJsonReader::Int64VectorToJson(const flatbuffers::Vector<T>* values) {
  if (values == nullptr) {
    return picojson::value(picojson::array());
  }
  return Int64VectorToJson(values->begin(), values->end());
}

}  // namespace vorn::binary
