#pragma once

// The checked, indexed view of one single-device model over borrowed bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "vorn/vorn_status.h"
#include "vorn_model_generated.h"

namespace vorn::binary {

using KeyValueVector = flatbuffers::Vector<flatbuffers::Offset<KeyValue>>;
using NameIndexMap = std::unordered_map<std::string, int64_t>;

constexpr uint64_t kModelMagic = HeaderConst_MAGIC;
constexpr uint64_t kModelVersion = HeaderConst_VERSION;

// Build metadata by key; of two entries with one key the later one wins.
// Entries without a key are left out.
struct KeyValueMap {
  KeyValueMap() = default;
  explicit KeyValueMap(const KeyValueVector* entries);

  // The entry of `key`, null when there is none.
  const KeyValue* Find(const std::string& key) const;
  // The string value of `key`, null when it is absent or not a string.
  const flatbuffers::String* FindString(const std::string& key) const;

  const KeyValueVector* entries_ = nullptr;
  std::map<std::string, const KeyValue*> by_key_;
};

// Borrows the model bytes: the caller keeps them alive for as long as
// anything reads the model through the manager. The bytes are verified by
// the caller beforehand; the manager checks what it reads as present.
class ModelManager {
 public:
  ModelManager() = default;

  // INVALID_ARGUMENT for a size of at most 1, UNINITIALIZED for null data or
  // a model the header check refuses.
  Status Load(const void* data, uint64_t size);
  Status CheckAndInit();
  // Fills the custom message, target and compatibility version and logs the
  // build line.
  void ReadBuildInfo();

  bool IsInitted() const { return is_initted_; }
  const Model* GetModel() const { return model_; }
  const uint8_t* GetData() const { return data_.get(); }
  uint64_t GetSize() const { return size_; }

  const NameIndexMap& GetInputMap() const { return input_map_; }
  const NameIndexMap& GetOutputMap() const { return output_map_; }
  const NameIndexMap& GetQuantInfoMap() const { return quant_info_map_; }
  // The index of a name, -1 when the model has none of that name.
  int64_t GetInputIndex(const std::string& name) const { return Lookup(input_map_, name); }
  int64_t GetOutputIndex(const std::string& name) const { return Lookup(output_map_, name); }
  int64_t GetQuantInfoIndex(const std::string& name) const { return Lookup(quant_info_map_, name); }

  const KeyValueMap& GetMetadata() const { return metadata_; }
  const std::string& GetCustomMsg() const { return custom_msg_; }
  const std::string& GetTarget() const { return target_; }
  const std::string& GetCompatibilityVersion() const { return compatibility_version_; }

 private:
  static int64_t Lookup(const NameIndexMap& map, const std::string& name) {
    const auto it = map.find(name);
    return it == map.end() ? -1 : it->second;
  }
  void ClearIndex();
  Status CheckHeader() const;
  Status CheckReadFields() const;
  Status BuildNameMaps();

  bool is_initted_ = false;
  const Model* model_ = nullptr;
  std::shared_ptr<const uint8_t> data_;
  uint64_t size_ = 0;
  NameIndexMap input_map_;
  NameIndexMap output_map_;
  NameIndexMap quant_info_map_;
  KeyValueMap metadata_;
  std::string custom_msg_;
  std::string target_;
  std::string compatibility_version_;
};

}  // namespace vorn::binary
