/*
 * Launches a prepared model and waits for it to finish. Execute refreshes the host copy of the
 * parameter block, serialises it and hands the resulting words to the chip family's LaunchKernel;
 * the weight addresses stay as InitParams wrote them. SyncDone then waits on the same stream and
 * ends the timing that Execute began.
 */
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backend/vorn_local_backend.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_params.h"
#include "vorn_profiler.h"

namespace vorn::binary {

namespace {

// "[w0,w1,...,]" in hexadecimal.
std::string WordsText(const std::vector<uint64_t>& words) {
  std::ostringstream os;
  // The hex setting stays on the stream for every word, so 16 and 255 print as [0x10,0xff,].
  os << std::hex << "[";
  for (const uint64_t word : words) {
    os << "0x" << word << ",";
  }
  os << "]";
  return os.str();
}

// The offset is in bytes, so index 2 lands at byte 16. Nothing is checked here: the index must
// stay below the count that HostWords accepted.
void WriteWord(HostParamSegment& segment, size_t index, uint64_t word) {
  std::memcpy(segment.host + index * sizeof(uint64_t), &word, sizeof(word));
}

// Null unless this run is sampled. Execute starts it and SyncDone stops it,
// so both must name it alike.
TimeProfiler<double>* KernelProfiler(const std::string& model_name, void* stream) {
  if (!IsProfileSampling()) {
    return nullptr;
  }
  std::ostringstream name;
  // The stream is part of the name so that runs of one model on different streams are timed apart.
  name << "Kernel_" << model_name << "@" << stream;
  return ProfileManager::Instance().GetTimeGroup("Kernel")->GetProfiler(name.str());
}

}  // namespace

// Buffers rebound between runs take effect here: every run writes the
// current addresses before the launch.
Status LocalBackendBase::Execute(void* stream, int64_t rounds) {
  // The block is created by InitParams, so a run before that step is refused here.
  VORN_CHECK_ERR(binary_params_.operator bool(), UNINITIALIZED);
  VORN_CHECK_OK(WriteInOutAddresses());
  VORN_CHECK_OK(WriteWorkspaceAddresses());
  VORN_CHECK_OK(WriteConfig(rounds));
  // Must follow the three writes above and precede each use of param_buf(), or the launch would
  // not see this run's values.
  VORN_CHECK_OK(binary_params_->Serialize());
  VORN_LOG_TAG(kInfo, Execute) << "Model: " << model_name_ << " Device:" << device_id()
                               << " Stream: " << stream
                               << " kernel params: " << WordsText(binary_params_->param_buf());
  // Started after the parameters are ready, so the measured time leaves out their preparation.
  TimeProfiler<double>* profiler = KernelProfiler(model_name_, stream);
  if (profiler != nullptr) {
    profiler->Start();
  }
  const Status status = LaunchKernel(binary_params_->param_buf(), stream);
  // After a successful launch the timer keeps running until SyncDone; a failed one has nothing to
  // wait for, so it is stopped here.
  if (status != OK && profiler != nullptr) {
    profiler->Stop();
  }
  return status;
}

Status LocalBackendBase::WriteInOutAddresses() {
  const ParamBlock* in_out = binary_params_->params()->in_out();
  if (in_out == nullptr) {
    return OK;
  }
  HostParamSegment* block = nullptr;
  // HostWords refuses a count that differs from the block's own, so the number of bound buffers
  // must still match what InitParams laid out.
  VORN_CHECK_OK(HostWords(in_out, GetInputs().size() + GetOutputs().size(), block));
  size_t word = 0;
  for (Buffer& input : GetInputs()) {
    const uint64_t address = DevApi()->GetPhysicalAddr(input, 0);
    WriteWord(*block, word++, address);
    VORN_LOG_TAG(kInfo, Param) << "input: " << std::hex << address;
  }
  // The word index carries on from the inputs: with two inputs the first output goes to word 2.
  for (Buffer& output : GetOutputs()) {
    const uint64_t address = DevApi()->GetPhysicalAddr(output, 0);
    WriteWord(*block, word++, address);
    VORN_LOG_TAG(kInfo, Param) << "output: " << std::hex << address;
  }
  return OK;
}

Status LocalBackendBase::WriteWorkspaceAddresses() {
  const ParamBlock* workspaces = binary_params_->params()->workspaces();
  if (workspaces == nullptr) {
    return OK;
  }
  std::vector<Buffer>& buffers = GetWorkspaces();
  HostParamSegment* block = nullptr;
  // The same count check applies here, and word i belongs to workspace i.
  VORN_CHECK_OK(HostWords(workspaces, buffers.size(), block));
  for (size_t i = 0; i < buffers.size(); ++i) {
    const uint64_t address = DevApi()->GetPhysicalAddr(buffers[i], 0);
    WriteWord(*block, i, address);
    VORN_LOG_TAG(kInfo, Param) << "workspace: " << std::hex << address;
  }
  return OK;
}

// The schedule block's address exists once AllocBuffers made its device copy.
Status LocalBackendBase::WriteConfig(int64_t rounds) {
  ParamConfig* config = binary_params_->params()->mutable_config();
  VORN_CHECK_ERR(config, INVALID_ARGUMENT, "the parameter block has no config");
  config->mutate_rounds(rounds);
  // A model without an initialised schedule block is launched with the config's schedule address
  // untouched.
  if (GetExtParam().GetInitStatus() != vorn::Status::OK) {
    return OK;
  }
  const uint64_t schd_info = GET_PHYSICAL_ADDR(GetExtParam());
  // A refused write is an error only when there is a non-zero address to pass on.
  VORN_CHECK_ERR(config->mutate_schd_info(schd_info) || schd_info == 0, INVALID_ARGUMENT);
  return OK;
}

Status LocalBackendBase::SyncDone(void* stream) {
  VORN_CHECK_ERR(DevApi()->SynchronizeStream(stream) == vorn::Status::OK, ERR_FATAL);
  VORN_LOG_TAG(kInfo, Stream) << "Stream : " << stream << "SyncDone";
  TimeProfiler<double>* profiler = KernelProfiler(model_name_, stream);
  if (profiler != nullptr) {
    profiler->Stop();
  }
  return OK;
}

}  // namespace vorn::binary
