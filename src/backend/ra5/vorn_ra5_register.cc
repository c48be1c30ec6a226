// The first chip family's registry entry and its device interface.

#include <exception>
#include <memory>

#include "backend/ra5/vorn_ra5_backend.h"
#include "backend/ra5/vorn_ra5_device.h"
#include "backend/ra5/vorn_ra5_weight_manager.h"
#include "vorn_backend.h"
#include "vorn_log.h"

namespace vorn::binary::ra5 {

namespace {

constexpr int64_t kRa5CoreNum = 4;

}  // namespace

std::shared_ptr<DeviceBase>& GetRa5VsaDevice() {
  static std::shared_ptr<DeviceBase> none;
  try {
    static std::shared_ptr<DeviceBase> device = std::make_shared<Ra5VsaDevice>();
    return device;
  } catch (const std::exception& e) {
    VORN_LOG(kError) << e.what();
    none.reset();
    return none;
  }
}

// Runs while the library loads; the entry it keeps lives until unload.
struct RegisterBackend {
  RegisterBackend() {
    std::shared_ptr<BackendCreator>& creator =
        BackendFactory::Instance()->Register<Ra5VsaBackend>("Ra5VsaBackend");
    creator->backend_fn = CreateRa5VsaBackend;
    creator->get_device = GetRa5VsaDevice;
    creator->weight_manager_fn = CreateRa5VsaWeightManager;
    creator->core_num = kRa5CoreNum;
    creator->RegisterAlias("ra5");
    entry = creator;
  }

  std::shared_ptr<BackendCreator> entry;
};

static const RegisterBackend kRegisterBackend;

}  // namespace vorn::binary::ra5
