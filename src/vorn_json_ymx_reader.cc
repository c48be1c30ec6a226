/*
 * Turns the bytes of a single-device model into a JSON document in two stages: the buffer is
 * verified, then the tables are read in place and rendered section by section. Absent tables
 * render as their schema defaults and absent vectors as empty arrays, so a sparse model still
 * gives a document with its usual sections. The memory figures are sums of sizes that are rounded
 * up to multiples of 64 one by one.
 */
#include <cstring>
#include <string>
#include <utility>

#include "vorn_binary.h"
#include "vorn_json_reader.h"
#include "vorn_raw_data.h"

namespace vorn::binary {
namespace {

// Computed in unsigned 64-bit arithmetic, so sizes near 2^64 wrap to 0.
uint64_t RoundUp64(uint64_t size) { return (size + 63) & ~uint64_t{63}; }

// Rounds per header, not per section or on the final sum: headers of 100 and 28 bytes count as 128
// + 64 = 192, although their plain sum is already 128.
uint64_t WeightBytes(const TableVector<DataSection>* sections) {
  uint64_t sum = 0;
  if (sections == nullptr) {
    return sum;
  }
  for (const DataSection* section : *sections) {
    if (section->headers() == nullptr) {
      continue;
    }
    for (const DataHeader* header : *section->headers()) {
      sum += RoundUp64(header->size());
    }
  }
  return sum;
}

// Here the rounding is per section, over the length of its data; a section without data adds
// nothing.
uint64_t KernelBytes(const TableVector<DataSection>* sections) {
  uint64_t sum = 0;
  if (sections == nullptr) {
    return sum;
  }
  for (const DataSection* section : *sections) {
    if (section->data() != nullptr) {
      sum += RoundUp64(section->data()->size());
    }
  }
  return sum;
}

// The verifier leaves the alignment of the struct elements unchecked (see
// LoadElement), so each entry is copied out before it is read.
Workspace WorkspaceAt(const flatbuffers::Vector<const Workspace*>& workspaces,
                      flatbuffers::uoffset_t index) {
  // There is no bounds check here, so the caller has to keep `index` below the vector's size.
  Workspace entry;
  std::memcpy(&entry, workspaces.Data() + static_cast<size_t>(index) * sizeof(Workspace),
              sizeof(Workspace));
  return entry;
}

// Appends each tensor's mem_size to `inout` and returns the rounded sum.
uint64_t AddInOut(const TableVector<TensorInfo>* tensors, picojson::array* inout) {
  uint64_t sum = 0;
  if (tensors == nullptr) {
    return sum;
  }
  for (const TensorInfo* tensor : *tensors) {
    // The array gets the size as stored while the sum gets it rounded: a mem_size of 100 is listed
    // as 100 but counted as 128.
    inout->push_back(JsonInt(tensor->mem_size()));
    sum += RoundUp64(static_cast<uint64_t>(tensor->mem_size()));
  }
  return sum;
}

}  // namespace

bool YmxReader::Parse(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!VerifyModelBuffer(bytes, size)) {
    return false;
  }
  const Model& model = *GetModel(bytes);
  picojson::object document;
  document["info"] = InfoToJson(model);
  document["input"] = TensorInfosToJson(model.inputs());
  document["output"] = TensorInfosToJson(model.outputs());
  document["quant_info"] = QuantInfosToJson(model.quant_infos());
  document["mem_usage"] = MemUsageToJson(model);
  // Assigned last, because QuantInfosToJson may throw on a number that is not finite; `document_`
  // then still holds the earlier description.
  document_ = picojson::value(std::move(document));
  return true;
}

picojson::value YmxReader::InfoToJson(const Model& model) {
  const ModelConfig& config = OrDefaults(model.model_config());
  picojson::object info;
  info["name"] = StringToJson(model.name());
  info["version"] = JsonUInt(OrDefaults(model.header()).version());
  info["args_num"] = JsonInt(config.args_num());
  info["core_num"] = JsonInt(config.core_num());
  info["tile_num"] = JsonInt(config.tile_num());
  info["batch_num"] = JsonInt(config.batch_num());
  info["pack_inout"] = picojson::value(config.pack_inout() ? "true" : "false");
  // Metadata comes last, so a key equal to a fixed one replaces it.
  const KeyValueMap metadata(model.metadata());
  for (const auto& [key, entry] : metadata.by_key_) {
    // A value of another type becomes the four-letter string "null", not a JSON null.
    info[key] = entry->value_type() == Value_string ? StringToJson(entry->value_as_string())
                                                    : picojson::value("null");
  }
  return picojson::value(std::move(info));
}

// A workspace of 100 bytes, one input of 10, one weight header of 65 and a kernel of 200 give a
// total of 128 + 64 + 128 + 256 = 576. The workspace list shows 128, but the inout list shows the
// unrounded 10, so adding up the rendered parts need not give the total.
picojson::value YmxReader::MemUsageToJson(const Model& model) {
  uint64_t total = 0;
  picojson::array workspace;
  if (model.workspaces() != nullptr) {
    for (flatbuffers::uoffset_t i = 0; i < model.workspaces()->size(); ++i) {
      const uint64_t rounded = RoundUp64(WorkspaceAt(*model.workspaces(), i).size());
      workspace.push_back(JsonUInt(rounded));
      total += rounded;
    }
  }
  picojson::array inout;
  // Inputs go in before outputs and nothing marks the border: with two inputs, the first output is
  // the third element.
  total += AddInOut(model.inputs(), &inout);
  total += AddInOut(model.outputs(), &inout);
  const uint64_t weights = WeightBytes(model.weights());
  const uint64_t kernel = KernelBytes(model.kernels());
  total += weights + kernel;

  picojson::object usage;
  usage["workspace"] = picojson::value(std::move(workspace));
  usage["inout"] = picojson::value(std::move(inout));
  usage["weights"] = JsonUInt(weights);
  usage["kernel"] = JsonUInt(kernel);
  usage["total"] = JsonUInt(total);
  return picojson::value(std::move(usage));
}

picojson::value YmxReader::TensorInfosToJson(const TableVector<TensorInfo>* infos) {
  picojson::array tensors;
  if (infos != nullptr) {
    for (const TensorInfo* info : *infos) {
      tensors.push_back(TensorInfoToJson(*info));
    }
  }
  return picojson::value(std::move(tensors));
}

}  // namespace vorn::binary
