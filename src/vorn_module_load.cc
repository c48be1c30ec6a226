/*
 * Turns a file or a block of memory into a loaded implementation. The file form maps the file and
 * passes the mapped bytes to the memory form, which narrows them to the option's window, checks
 * alignment and size, and verifies the content. What verifies decides the type: a single model
 * gives a SingleModule, a container a MultiModule. That object then reads the bytes through a
 * borrowed holder, so they must stay in place until its LoadModel returns.
 */
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/vorn_module.h"
#include "vorn_check.h"
#include "vorn_env.h"
#include "vorn_log.h"
#include "vorn_mmap.h"
#include "vorn_model_alignment.h"
#include "vorn_module_impl.h"
#include "vorn_module_option_impl.h"
#include "vorn_multi_module.h"
#include "vorn_raw_data.h"
#include "vorn_single_module.h"

namespace vorn {

namespace {

// Loads that share a weight manager run one at a time: the manager's
// per-device pool is filled by the first of them.
std::mutex& LoadMutex() {
  static std::mutex mutex;
  return mutex;
}

bool HasWeightManager(const Module::Option& option) {
  return option.impl() && option.impl()->weight_manager_.impl();
}

}  // namespace

// A constructor cannot return the status, so the caller learns of a failed load through
// GetInitStatus or operator bool.
Module::Module(const std::string& path, const Option& option) { (void)LoadModel(path, option); }

Module::Module(const void* data, size_t size, const Option& option) {
  (void)LoadModel(data, size, option);
}

Module Module::LoadFromFile(const std::string& path, const Option& option) {
  return Module(path, option);
}

Module Module::LoadFromMem(const void* data, size_t size, const Option& option) {
  return Module(data, size, option);
}

Status Module::LoadModel(const std::string& filename, const Option& option) {
  if (!option.impl()) {
    VORN_LOG(kWarn) << "LoadModel: the option was moved from; loading with the default options";
    return LoadModel(filename, Option());
  }
  VORN_LOG_TAG(kInfo, Module) << this << " LoadModel : " << filename;
  // Declared in this scope so that the mapping outlasts the nested LoadModel call, which borrows
  // its bytes, and closes on return.
  ReadOnlyMMapFile file;
  VORN_CHECK_ERR(std::filesystem::exists(filename), INVALID_ARGUMENT);
  const Option::OptionImpl& options = *option.impl();
  VORN_LOG_TAG(kInfo, Module) << this << " IO Lazy mode : " << options.io_lazy_mode_
                              << ", Host Lazy loading : " << options.host_lazy_loading_;
  // InitOpt is used only when both lazy settings are off; either one selects Init.
  if (!IsIOLazyMode() && !options.host_lazy_loading_) {
    VORN_CHECK_ERR(file.InitOpt(filename), INVALID_ARGUMENT);
  } else {
    VORN_LOG_TAG(kInfo, Module) << this << " Using HostLazyLoading mode for file loading";
    VORN_CHECK_ERR(file.Init(filename), INVALID_ARGUMENT);
  }
  return LoadModel(file.data(), file.size(), option);
}

Status Module::LoadModel(const void* data, size_t len, const Option& option) {
  if (!option.impl()) {
    VORN_LOG(kWarn) << "LoadModel: the option was moved from; loading with the default options";
    return LoadModel(data, len, Option());
  }
  VORN_CHECK_ERR(data, INVALID_ARGUMENT);
  auto model_bin = std::make_shared<binary::RawData<uint8_t>>();
  const auto& offset = option.impl()->model_offset_;
  if (offset.has_value()) {
    // Written so that no sum can wrap: a window whose end lies past 2^64 is
    // outside every buffer.
    VORN_CHECK_ERR(offset->first <= len && offset->second <= len - offset->first, INVALID_ARGUMENT,
                   offset->first, offset->second, " > ", len);
    VORN_LOG_TAG(kInfo, Module) << this << " Model Offset : " << offset->first << " "
                                << offset->second;
    // From here on the window stands for the whole model. With len 100, the window (40, 60) passes
    // because 60 <= 100 - 40, and (40, 61) is refused.
    data = static_cast<const uint8_t*>(data) + offset->first;
    len = static_cast<size_t>(offset->second);
  }
  model_bin->Reset(static_cast<const uint8_t*>(data), len);
  // Tested after the offset is applied, so in an 8-byte aligned buffer an offset of 64 passes and
  // one of 4 is refused.
  VORN_CHECK_ERR(reinterpret_cast<uint64_t>(model_bin->data()) % 8 == 0L && model_bin->size() >= 8L,
                 INVALID_ARGUMENT);

  // The refusals above leave an earlier model loaded; from here on it is gone, even if the new
  // bytes turn out to be invalid.
  impl_.reset();
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The order matters: GetModel's accessors are followed only once the buffer has verified. A
  // single model with misaligned vectors falls through to the container test.
  if (binary::VerifyModelBuffer(bytes, len) &&
      binary::ModelVectorsAligned(*binary::GetModel(bytes))) {
    impl_ = std::make_shared<SingleModule>();
  } else if (binary::VerifyModelsBuffer(bytes, len)) {
    impl_ = std::make_shared<MultiModule>();
  } else {
    VORN_LOG(kError) << "LoadModel failed! Invalid Model!";
    return INVALID_ARGUMENT;
  }
  if (HasWeightManager(option)) {
    // One mutex serves the whole process, so loads with different weight managers wait for each
    // other as well. It is held until the implementation has finished loading.
    std::lock_guard<std::mutex> lock(LoadMutex());
    return impl_->LoadModel(model_bin, option);
  }
  return impl_->LoadModel(model_bin, option);
}

}  // namespace vorn
