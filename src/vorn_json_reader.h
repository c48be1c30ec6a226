#pragma once

// The readers behind the model description: each verifies the bytes as one
// model kind and renders what it finds as a JSON document. The renderings of
// the elements both kinds share live in BinaryJsonReader; they read the
// verified tables in place and never change them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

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
  // Each element as a signed 64-bit integer, narrower signed elements
  // sign-extended; null gives an empty array.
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

// The verifier checks only that a vector's length word lies on 4 bytes, so
// in a verified buffer the elements of a vector of 8-byte values may lie off
// their alignment: they are copied out byte-wise rather than read in place.
template <typename T>
T LoadElement(const flatbuffers::Vector<T>& values, flatbuffers::uoffset_t index) {
  T value;
  std::memcpy(&value, values.Data() + static_cast<size_t>(index) * sizeof(T), sizeof(T));
  return flatbuffers::EndianScalar(value);
}

template <typename T>
picojson::value BinaryJsonReader::Int64VectorToJson(const flatbuffers::Vector<T>* values) {
  picojson::array rendered;
  if (values != nullptr) {
    for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) {
      rendered.push_back(JsonInt(static_cast<int64_t>(LoadElement(*values, i))));
    }
  }
  return picojson::value(std::move(rendered));
}

}  // namespace vorn::binary
