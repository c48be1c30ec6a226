/*
 * Takes the bytes of a FlatBuffers model, refuses a model that lacks what later readers count on,
 * and indexes the rest by name. Load points model_ into the caller's bytes and hands over to
 * CheckAndInit, which runs the header check, the field check, the build info, the name maps and
 * the metadata map in that order. The name maps read names without a null check, so the field
 * check has to come before them. is_initted_ turns true at the very end, and a step that fails
 * leaves it false.
 */
#include <string>

#include "vorn_binary.h"
#include "vorn_check.h"
#include "vorn_log.h"

namespace vorn::binary {
namespace {

constexpr const char* kBuildInfoKeys[] = {"commit_hash", "git_status", "custom_msg", "target",
                                          "compatibility_version"};

const char* ModelName(const Model* model) {
  return model->name() != nullptr ? model->name()->c_str() : "<unnamed>";
}

// A null key counts as unknown, so metadata entries without a key pass CheckReadFields and are
// skipped by the readers.
bool IsBuildInfoKey(const flatbuffers::String* key) {
  if (key == nullptr) {
    return false;
  }
  for (const char* known : kBuildInfoKeys) {
    if (key->str() == known) {
      return true;
    }
  }
  return false;
}

// Every entry of a table vector that the manager indexes by name must carry one.
template <typename Table>
Status CheckNamed(const flatbuffers::Vector<flatbuffers::Offset<Table>>* tables, const char* what) {
  // An absent vector counts as empty, so a model without inputs, outputs or quant infos passes.
  const uint32_t count = tables == nullptr ? 0 : tables->size();
  for (uint32_t i = 0; i < count; ++i) {
    VORN_CHECK_ERR(tables->Get(i)->name() != nullptr, INVALID_ARGUMENT, what, i, "has no name");
  }
  return OK;
}

// The later of two entries of one name wins. With `label`, such a name is
// logged: the module refuses the model, and this line names the tensor.
template <typename Table>
NameIndexMap IndexByName(const flatbuffers::Vector<flatbuffers::Offset<Table>>* tables,
                         const char* label = nullptr) {
  NameIndexMap map;
  const uint32_t count = tables == nullptr ? 0 : tables->size();
  for (uint32_t i = 0; i < count; ++i) {
    // CheckNamed must have accepted the same vector before, because name() is dereferenced here
    // unchecked.
    const std::string name = tables->Get(i)->name()->str();
    // insert_or_assign reports false when the name was already there and its index has just been
    // replaced. Names a, b, a give {a: 2, b: 1} and one warning for a.
    if (!map.insert_or_assign(name, i).second && label != nullptr) {
      VORN_LOG(kWarn) << label << name << " is given twice";
    }
  }
  return map;
}

}  // namespace

Status ModelManager::Load(const void* data, uint64_t size) {
  VORN_CHECK_ERR(size > sizeof(vorn::binary::Model), INVALID_ARGUMENT);
  // The deleter does nothing, so the caller keeps ownership and must keep the bytes alive as long
  // as model_ is read.
  data_ = std::shared_ptr<const uint8_t>(static_cast<const uint8_t*>(data), [](const uint8_t*) {});
  size_ = size;
  ClearIndex();
  model_ = data == nullptr ? nullptr : binary::GetModel(data);
  VORN_CHECK_ERR(model_, UNINITIALIZED);
  // Whatever status CheckAndInit gives, the caller of Load sees UNINITIALIZED.
  VORN_CHECK_ERR(CheckAndInit() == vorn::Status::OK, UNINITIALIZED);
  return OK;
}

Status ModelManager::CheckAndInit() {
  ClearIndex();
  VORN_CHECK_ERR(model_, INVALID_ARGUMENT);
  VORN_CHECK_OK(CheckHeader());
  VORN_CHECK_OK(CheckReadFields());
  ReadBuildInfo();
  VORN_CHECK_OK(BuildNameMaps());
  // Built after CheckReadFields, so a build info key found in this map is known to hold a string.
  metadata_ = KeyValueMap(model_->metadata());
  is_initted_ = true;
  VORN_LOG_TAG(kDebug, VORN) << "CheckAndInit done, model: " << ModelName(model_);
  return OK;
}

// Nothing of an earlier model stays readable once other bytes are in place.
void ModelManager::ClearIndex() {
  is_initted_ = false;
  input_map_.clear();
  output_map_.clear();
  quant_info_map_.clear();
  metadata_ = KeyValueMap();
}

Status ModelManager::CheckHeader() const {
  const ModelHeader* header = model_->header();
  VORN_CHECK_ERR(header, INVALID_ARGUMENT, "the model has no header");
  const uint64_t magic = static_cast<uint64_t>(header->magic());
  if (magic != kModelMagic) {
    VORN_LOG(kError) << "Model magic mismatch: expected " << std::hex << kModelMagic << ", got "
                     << magic;
    return INVALID_ARGUMENT;
  }
  VORN_LOG_VAR(kDebug, model_->header()->version());
  const uint64_t version = header->version();
  if (version != kModelVersion) {
    VORN_LOG(kError) << "Model version mismatch: expected " << kModelVersion << ", got " << version;
    return INVALID_ARGUMENT;
  }
  return OK;
}

// What the manager and the backends read as present, refused here so that a
// model lacking it never reaches a null table.
Status ModelManager::CheckReadFields() const {
  VORN_CHECK_ERR(model_->model_config(), INVALID_ARGUMENT, "the model has no model_config");
  VORN_CHECK_OK(CheckNamed(model_->inputs(), "input"));
  VORN_CHECK_OK(CheckNamed(model_->outputs(), "output"));
  VORN_CHECK_OK(CheckNamed(model_->quant_infos(), "quant info"));
  const KeyValueVector* metadata = model_->metadata();
  const uint32_t count = metadata == nullptr ? 0 : metadata->size();
  for (uint32_t i = 0; i < count; ++i) {
    const KeyValue* entry = metadata->Get(i);
    // value_as_string() is null when the value is of another type or absent. Such a value is
    // refused for the build info keys and allowed under other keys.
    VORN_CHECK_ERR(!IsBuildInfoKey(entry->key()) || entry->value_as_string() != nullptr,
                   INVALID_ARGUMENT, "metadata", entry->key()->str(), "is not a string");
  }
  return OK;
}

Status ModelManager::BuildNameMaps() {
  input_map_ = IndexByName(model_->inputs(), "[Input] ");
  VORN_LOG_TAG(kDebug, VORN) << "Registered " << input_map_.size() << " inputs";
  output_map_ = IndexByName(model_->outputs(), "[Output] ");
  VORN_LOG_TAG(kDebug, VORN) << "Registered " << output_map_.size() << " outputs";
  // No label is passed, so a repeated quant info name is replaced without a warning.
  quant_info_map_ = IndexByName(model_->quant_infos());
  VORN_LOG_TAG(kDebug, VORN) << "Registered " << quant_info_map_.size() << " quant infos";
  return OK;
}

void ModelManager::ReadBuildInfo() {
  // A manager loaded again reflects the new model only.
  custom_msg_.clear();
  target_.clear();
  compatibility_version_.clear();
  if (model_ == nullptr || model_->metadata() == nullptr) {
    return;
  }
  std::string build_info;
  // Entries are taken in the order they are stored, and a repeated custom_msg, target or
  // compatibility_version keeps its last value.
  for (const KeyValue* entry : *model_->metadata()) {
    const flatbuffers::String* value = entry->value_as_string();
    if (entry->key() == nullptr || value == nullptr) {
      continue;
    }
    const std::string key = entry->key()->str();
    if (key == "commit_hash") {
      // The bracket opened here is closed by git_status: "abc" followed by "clean" gives
      // "abc(clean)".
      build_info += value->str() + "(";
    } else if (key == "git_status") {
      build_info += value->str() + ")";
    } else if (key == "custom_msg") {
      custom_msg_ = value->str();
    } else if (key == "target") {
      target_ = value->str();
    } else if (key == "compatibility_version") {
      compatibility_version_ = value->str();
    }
  }
  VORN_LOG(kInfo) << "Model " << ModelName(model_) << " BuildInfo: " << build_info;
}

}  // namespace vorn::binary
