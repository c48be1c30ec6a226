/*
 * Turns a model binary into a ready single-device module and tears it down again. LoadModel parses
 * the binary, creates the backend its target resolves to, picks a weight manager, initialises the
 * backend on the first device and then calls Init, which sets up the stream and the containers.
 * IsLoaded combines the state those steps leave behind. The destructor waits for the stream before
 * it releases what a run may still use.
 */
#include "vorn_single_module.h"

#include <memory>
#include <string>

#include "vorn_backend.h"
#include "vorn_binary.h"
#include "vorn_check.h"
#include "vorn_env.h"
#include "vorn_log.h"
#include "vorn_module_option_impl.h"
#include "vorn_profiler.h"
#include "vorn_weight_manager_impl.h"

namespace vorn {

namespace {

// The profiler itself also accepts "ON" and "true"; the teardown report of
// the modules is asked for with "1" only.
bool PrintProfileAtTeardown() {
  // The static makes this one read of the environment per process, at the first module teardown;
  // changing the variable later has no effect.
  static const bool print = GetEnvBool("VORN_ENABLE_PROFILE", "1", false);
  return print;
}

std::string ModelVersionText(const binary::ModelManager& model) {
  const binary::ModelHeader* header = model.GetModel()->header();
  return header != nullptr ? std::to_string(header->version()) : std::string();
}

}  // namespace

SingleModule::SingleModule() : stream_(true) {}

SingleModule::~SingleModule() {
  if (PrintProfileAtTeardown()) {
    ProfileManager::Instance().PrintStatistics(true);
  }
  // Work already submitted may still use the backend's buffers, so the stream is drained before
  // the resets below. The result is dropped because a destructor cannot return it.
  if (inited_) {
    (void)stream_.SyncYield();
  }
  backend_.reset();
  weight_manager_impl_.reset();
  output_container_.reset();
  input_container_.reset();
}

bool SingleModule::IsLoaded() const {
  return inited_ && status_ == OK && backend_ && input_container_ && output_container_;
}

Status SingleModule::LoadModel(const std::shared_ptr<binary::RawData<uint8_t>>& model_bin,
                               const Module::Option& option) {
  VORN_CHECK_ERR(option.impl(), INVALID_ARGUMENT, "the option was moved from");
  auto model = std::make_shared<binary::ModelManager>();
  VORN_CHECK_ERR(model->Load(model_bin->data(), model_bin->size()) == vorn::Status::OK,
                 ERR_UNDEFINED);

  binary::BackendFactory* factory = binary::BackendFactory::Instance();
  const std::string backend_name = factory->ResolveBackendName(model->GetTarget());
  VORN_LOG_TAG(kInfo, Init) << "Backend name:" << backend_name;
  if (!binary::BackendFactory::IsValidBackend(backend_name)) {
    VORN_LOG_VAR(kAlways, backend_name);
    VORN_CHECK_ERR(binary::BackendFactory::IsValidBackend(backend_name), UNSUPPORTED);
  }
  backend_.reset(factory->Create_(factory->ResolveBackendName(backend_name)));
  VORN_CHECK_ERR(backend_, INVALID_ARGUMENT);
  backend_name_ = backend_name;
  model_version_ = ModelVersionText(*model);

  Module::Option::OptionImpl& options = *option.impl();
  // A weight manager supplied in the option is shared with its other holders. Otherwise a new one
  // is built from the option's device manager, which must have initialised successfully.
  if (options.weight_manager_.impl()) {
    weight_manager_impl_ = options.weight_manager_.impl();
  } else {
    VORN_CHECK_ERR(option.impl()->MutableDevManager().GetInitStatus() == OK, INVALID_ARGUMENT);
    weight_manager_impl_ = std::make_shared<WeightManagerImpl>(
        options.MutableDevManager().GetSubDevManager(1, backend_name));
  }
  VORN_CHECK_OK(weight_manager_impl_->CheckAndCreate(backend_name));
  VORN_CHECK_ERR(!weight_manager_impl_->GetWeightManagers().empty(), INVALID_ARGUMENT,
                 "the weight manager has no device for", backend_name);
  // One backend on one device takes the first weight manager; the check above ensures that element
  // exists.
  VORN_CHECK_ERR(
      backend_->Init(model, weight_manager_impl_->GetWeightManagers()[0]) == vorn::Status::OK,
      ERR_UNDEFINED);
  // Init must follow the backend's own initialisation, since it reads the device id, tensor
  // descriptions and buffers from it.
  VORN_CHECK_ERR(Init(option) == OK, ERR_UNDEFINED);
  custom_msg_ = model->GetCustomMsg();
  return OK;
}

}  // namespace vorn
