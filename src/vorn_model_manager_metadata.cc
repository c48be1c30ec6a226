/*
 * Indexes the metadata entries by key for lookup; the map holds pointers into the model bytes, so
 * it is usable only while those bytes live.
 */
#include "vorn_binary.h"

namespace vorn::binary {

KeyValueMap::KeyValueMap(const KeyValueVector* entries) : entries_(entries) {
  if (entries_ == nullptr) {
    return;
  }
  for (const KeyValue* entry : *entries_) {
    if (entry->key() != nullptr) {
      // Assignment through the index operator lets the last entry of a repeated key win.
      by_key_[entry->key()->str()] = entry;
    }
  }
}

const KeyValue* KeyValueMap::Find(const std::string& key) const {
  const auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

// Gives null both for a missing key and for a value that is not a string; Find tells the two
// apart.
const flatbuffers::String* KeyValueMap::FindString(const std::string& key) const {
  const KeyValue* entry = Find(key);
  return entry == nullptr ? nullptr : entry->value_as_string();
}

}  // namespace vorn::binary
