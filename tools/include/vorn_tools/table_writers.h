#pragma once

// Writers of the tables that the single-device model shares with the
// multi-device container (tensor descriptions, quantisation infos, key/value
// entries, data headers). A container writer builds on these and embeds
// single-device models from BuildModel as opaque bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn_tools/model_plan.h"

namespace vorn::tools {

// One entry of a weight section's headers, or of the container's model list.
struct DataHeaderPlan {
  std::optional<uint64_t> size;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> hash;
  std::optional<uint32_t> field_10;
  std::optional<std::string> name;
};

// Every writer adds only the fields the plan holds; the builder must write
// default values (ForceDefaults) so a set field equal to its default stays.
flatbuffers::Offset<binary::TensorInfo> WriteTensorInfo(flatbuffers::FlatBufferBuilder& fbb,
                                                        const TensorPlan& plan);
flatbuffers::Offset<binary::QuantInfo> WriteQuantInfo(flatbuffers::FlatBufferBuilder& fbb,
                                                      const QuantInfoPlan& plan);
flatbuffers::Offset<binary::KeyValue> WriteKeyValue(flatbuffers::FlatBufferBuilder& fbb,
                                                    const KeyValuePlan& plan);
flatbuffers::Offset<binary::DataHeader> WriteDataHeader(flatbuffers::FlatBufferBuilder& fbb,
                                                        const DataHeaderPlan& plan);

// Vectors of the above; a null offset for an absent list.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::TensorInfo>>> WriteTensorInfos(
    flatbuffers::FlatBufferBuilder& fbb, const std::optional<std::vector<TensorPlan>>& plans);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::QuantInfo>>> WriteQuantInfos(
    flatbuffers::FlatBufferBuilder& fbb, const std::optional<std::vector<QuantInfoPlan>>& plans);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::KeyValue>>> WriteKeyValues(
    flatbuffers::FlatBufferBuilder& fbb, const std::optional<std::vector<KeyValuePlan>>& plans);
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<binary::DataHeader>>> WriteDataHeaders(
    flatbuffers::FlatBufferBuilder& fbb, const std::vector<DataHeaderPlan>& plans);

}  // namespace vorn::tools
