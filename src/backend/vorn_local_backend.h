#pragma once

// The backend base of the chip families that launch kernels through a
// driver: the order of initialisation, the weight upload, the kernel
// parameter block and the per-run refresh of its device addresses. A chip
// family supplies the kernel upload and the launch.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"
#include "vorn_backend.h"
#include "vorn_model_generated.h"

namespace vorn::binary {

class BinaryParams;
struct HostParamSegment;
struct ParamBlock;

using KernelSections = flatbuffers::Vector<flatbuffers::Offset<DataSection>>;

// After the slots of BackendBase it adds LoadWeights, InitParams, InitKernel,
// LaunchKernel and GetCompatibilityVersion, in this order.
class LocalBackendBase : public BackendBase {
 public:
  LocalBackendBase();
  ~LocalBackendBase() override;

  using BackendBase::Init;
  // Kernels, weights, the packed in/out words, the attributes, then the
  // parameter block; the first failure is returned and nothing is undone.
  Status Init(const std::shared_ptr<ModelManager>& model) override;
  // Writes the current input, output and workspace addresses, the rounds and
  // the schedule address into the parameter block and launches the kernels.
  Status Execute(void* stream, int64_t rounds) override;
  // Waits for the stream; any device failure is ERR_FATAL.
  Status SyncDone(void* stream) override;
  const std::string& GetModelName() override;

  // Uploads the weights that the weight manager does not hold yet and lists
  // every weight's device address; UNINITIALIZED on every failure.
  virtual Status LoadWeights(const std::shared_ptr<ModelManager>& model);
  virtual Status InitParams(const std::shared_ptr<ModelManager>& model);
  virtual Status InitKernel(const KernelSections& kernels) = 0;
  // `params` is the whole parameter block, the two words of the external
  // head included.
  virtual Status LaunchKernel(const std::vector<uint64_t>& params, void* stream) = 0;
  virtual std::string GetCompatibilityVersion();

 protected:
  Buffer weight_buf_;
  uint64_t core_mask_ = 0;
  std::string compatibility_version_;
  bool for_benchmark_ = true;
  std::string model_name_;
  bool is_pack_inout_ = false;
  Buffer inout_buf_;
  std::vector<uint64_t> inout_host_;
  std::vector<uint64_t> weight_host_;
  std::unique_ptr<BinaryParams> binary_params_;

 private:
  Status InitInOutWords(const ModelManager& model);
  void StoreAttributes(const Model& model);
  // The device array of the weight addresses.
  Status UploadWeightAddresses();
  Status CopyWeightAddresses();
  Status WriteInOutAddresses();
  Status WriteWorkspaceAddresses();
  Status WriteConfig(int64_t rounds);
  // The host copy of `block`'s one array, which must hold `count` 64-bit
  // words.
  Status HostWords(const ParamBlock* block, uint64_t count, HostParamSegment*& segment);
};

}  // namespace vorn::binary
