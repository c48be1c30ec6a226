/*
 * Uploads a model's kernel sections to device memory and launches the entry kernels on each run.
 * InitKernel reads the sections out of every image and passes them to UploadSection, which keeps
 * the buffers and notes the address and size of each entry kernel in kernel_vec_. LaunchKernel
 * walks that list with one config from LaunchConfig, which remembers the cores used so far.
 * InitKernel has to succeed first: with an empty list LaunchKernel launches nothing and still
 * returns OK.
 */
#include "backend/ra5/vorn_ra5_backend.h"

#include "backend/ra5/vorn_ra5_loader.h"
#include "backend/vorn_elf_sections.h"
#include "vorn_buffer_check.h"
#include "vorn_check.h"
#include "vorn_dump.h"
#include "vorn_log.h"
#include "vorn_params.h"

namespace vorn::binary::ra5 {

namespace {

constexpr int32_t kAllCores = 4;
// One bit per core, so this must change together with kAllCores: four cores give 0b1111.
constexpr uint32_t kAllCoresMask = 0xF;
constexpr const char* kEntrySection = "kernel_entry";

}  // namespace

Ra5VsaBackend::Ra5VsaBackend() = default;

Ra5VsaBackend::~Ra5VsaBackend() {
  VORN_LOG(kInfo) << "~Ra5VsaBackend() model_name: " << GetModelName();
}

// Ownership of the new object passes to the caller.
BackendBase* CreateRa5VsaBackend() { return new Ra5VsaBackend(); }

Status Ra5VsaBackend::InitKernel(const KernelSections& kernels) {
  for (const DataSection* kernel : kernels) {
    const flatbuffers::Vector<uint8_t>* image = kernel->data();
    std::vector<ElfProgramSection> sections;
    VORN_CHECK_ERR_AS(
        image != nullptr && ReadElfProgramSections(image->data(), image->size(), sections),
        "sub_reader.load(ios)", UNINITIALIZED);
    for (const ElfProgramSection& section : sections) {
      const Status uploaded = UploadSection(section.name, section.bytes);
      if (uploaded != OK) {
        return uploaded;
      }
    }
  }
  // Images without any entry section fail here, before a run could launch nothing.
  VORN_CHECK_ERR(kernel_vec_.size() > 0, UNINITIALIZED);
  return OK;
}

Status Ra5VsaBackend::UploadSection(const std::string& kernel_name,
                                    const std::vector<uint8_t>& kernel_data_bytes) {
  const uint64_t kernel_size = kernel_data_bytes.size();
  const void* kernel_data = kernel_data_bytes.data();
  DumpConfig& dump = DumpConfig::Instance();
  if (dump.Enabled()) {
    dump.DumpToFile(kernel_name, kernel_data, kernel_size);
  }
  VORN_LOG_VAR(kDebug, kernel_name);
  VORN_LOG_VAR(kDebug, kernel_size);
  Buffer kernel_buf;
  VORN_CHECK_ERR(DeviceBase::CreateBuffer(DevApi(), kernel_buf, kernel_size, device_id(),
                                          "reserved") == vorn::Status::OK,
                 UNINITIALIZED);
  VORN_CHECK_ERR(DevApi()->HostToDevice(kernel_data, kernel_buf) == vorn::Status::OK,
                 UNINITIALIZED);
  // This is a substring match, so a section called kernel_entry_0 counts as an entry kernel too.
  if (kernel_name.find(GetModelName()) != std::string::npos ||
      kernel_name.find(kEntrySection) != std::string::npos) {
    kernel_vec_.emplace_back(DevApi()->GetPhysicalAddr(kernel_buf, 0), kernel_buf.Size());
  }
  auto [slot, inserted] = kernel_bufs_.emplace(kernel_name, kernel_buf);
  if (!inserted) {
    // The displaced buffer must stay held, because kernel_vec_ has only its raw address and would
    // otherwise launch from freed memory.
    shadowed_kernel_bufs_.push_back(std::move(slot->second));
    slot->second = kernel_buf;
  }
  return OK;
}

uint32_t Ra5VsaBackend::LaunchConfig(void* stream) {
  if (core_num_ == kAllCores) {
    if (loaded_core_mask_ != 0) {
      return VSA_LAUNCH_CONFIG_REUSE;
    }
    loaded_core_mask_ = kAllCoresMask;
    return VSA_LAUNCH_CONFIG_FIRST;
  }
  uint32_t mask = 0;
  if (Ra5VsaApi::Global()->_vsa_get_phy_core_mask(stream, &mask) != VSA_SUCCESS || mask == 0) {
    // Nothing is recorded when the cores are unknown, so the next launch asks the driver again.
    return VSA_LAUNCH_CONFIG_FIRST;
  }
  // With 0b0011 loaded, a mask of 0b0010 leaves no new bit and is a reuse. A mask of 0b0110 leaves
  // 0b0100, so the launch counts as a first one and the loaded mask becomes 0b0111.
  if ((mask & ~loaded_core_mask_) == 0) {
    return VSA_LAUNCH_CONFIG_REUSE;
  }
  loaded_core_mask_ |= mask;
  return VSA_LAUNCH_CONFIG_FIRST;
}

Status Ra5VsaBackend::LaunchKernel(const std::vector<uint64_t>& params, void* stream) {
  // Asked once per run, because the call records the cores: asking again inside the loop would
  // give the second kernel the reuse config.
  const uint32_t config = LaunchConfig(stream);
  for (const std::pair<uint64_t, uint64_t>& kernel : kernel_vec_) {
    // A failed launch is logged with its call as written, so it stays on one line.
    // clang-format off
    VORN_CHECK_ERR(Ra5VsaApi::Global()->_vsa_kernel_launch(stream, kernel.first, kernel.second, const_cast<uint64_t*>(&params[BinaryParams::external_head_size]), params.size() - BinaryParams::external_head_size, nullptr, 0, core_num_, tile_num_, config) == VSA_SUCCESS, ERR_KERNEL);
    // clang-format on
  }
  return OK;
}

// The multi-device launch task waits here instead of through the stream, so a
// device fault must come out of this call too.
Status Ra5VsaBackend::SyncDone(void* stream) {
  VORN_CHECK_OK(DevApi()->SynchronizeStream(stream));
  VORN_CHECK_ERR(DevApi()->YieldStream(stream) == vorn::Status::OK, ERR_KERNEL);
  VORN_LOG_TAG(kInfo, Stream) << "Stream : " << stream << "SyncYield";
  return OK;
}

}  // namespace vorn::binary::ra5
