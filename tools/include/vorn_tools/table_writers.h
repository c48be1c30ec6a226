#pragma once

// Writers of the tables that the single-device model shares with the
// multi-device container (tensor descriptions, quantisation infos, key/value
// entries, data headers). A container writer builds on these and embeds
// single-device models from BuildModel as opaque bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn_tools/model_spec.h"

namespace vorn::tools {

// One entry of a weight section's headers, or of the container's model list.
struct DataHeaderSpec {
  std::optional<uint64_t> size;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> hash;
  std::optional<uint32_t> field_10;
  std::optional<std::string> name;
};

// Every writer adds only the fields the spec holds; the builder must write
// default values (ForceDefaults) so a set field equal to its default stays.
flatbuffers::Offset<binary::TensorInfo> WriteTensorInfo(flatbuffers::FlatBufferBuilder& fbb,
                                                        const TensorSpec& spec);
flatbuffers::Offset<binary::QuantInfo> WriteQuantInfo(flatbuffers::FlatBufferBuilder& fbb,
                                                      const QuantInfoSpec& spec);
flatbuffers::Offset<binary::KeyValue> WriteKeyValue(flatbuffers::FlatBufferBuilder& fbb,
                                                    const KeyValueSpec& spec);
flatbuffers::Offset<binary::DataHeader> WriteDataHeader(flatbuffers::FlatBufferBuilder& fbb,
                                                        const DataHeaderSpec& spec);

// Vectors of the above; a null offset for an absent list.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::TensorInfo>>> WriteTensorInfos(
    flatbuffers::FlatBufferBuilder& fbb, const std::optional<std::vector<TensorSpec>>& specs);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::QuantInfo>>> WriteQuantInfos(
    flatbuffers::FlatBufferBuilder& fbb, const std::optional<std::vector<QuantInfoSpec>>& specs);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::KeyValue>>> WriteKeyValues(
    flatbuffers::FlatBufferBuilder& fbb, const std::optional<std::vector<KeyValueSpec>>& specs);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::DataHeader>>> WriteDataHeaders(
    flatbuffers::FlatBufferBuilder& fbb, const std::vector<DataHeaderSpec>& specs);

}  // namespace vorn::tools
