#pragma once

// The input (or output) tensors of a single-device module under their public
// names. Each pair of model tensors "<base>.y" and "<base>.uv" is one YUV
// semi-planar tensor named "<base>" whose two planes are bound to the two
// model tensors; every other model tensor is public under its own name. The
// container holds one device tensor per public tensor and copies between
// caller tensors and them, staging through a host tensor of its own when the
// layouts differ. It reaches the backend only through its three callbacks.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"

namespace vorn {

class TensorContainer {
 public:
  // Makes the backend use `buffer` for the model tensor at `model_index`.
  using SetBufferFn = std::function<Status(int64_t model_index, Buffer& buffer)>;
  // A device buffer of at least `size` bytes, for a merged YUV tensor.
  using CreateBufferFn = std::function<Status(uint64_t size, Buffer& buffer)>;
  // The backend's current buffer for the model tensor named `model_name`.
  using GetBufferFn = std::function<Status(const std::string& model_name, Buffer& buffer)>;

  TensorContainer(SetBufferFn cb, CreateBufferFn create_cb, GetBufferFn init_cb);

  // Builds the public tensors from the model's names (name -> model index)
  // and descriptions (model order), then binds every public tensor to a
  // device buffer. INVALID_ARGUMENT when two model tensors share one name or
  // two public tensors would. `dummy_names` does not change the container:
  // the backend keeps dummies lazy. With `lazy_inout` the staging memory is
  // allocated at its first use.
  Status Init(const std::unordered_map<std::string, int64_t>& model_indices,
              const std::vector<TensorInfo>& model_infos, const std::set<std::string>& dummy_names,
              bool lazy_inout);

  // Binds a device tensor of the public tensor's description, over a buffer
  // of at least its MemSize; on failure the previous binding stays whole.
  Status SetDevTensor(const std::string& name, const Tensor& dev_tensor);
  // `name` may be a plane name of a merged tensor: then only that plane is
  // filled.
  Status CopyFromHost(const std::string& name, const Tensor& host_tensor);
  // Only into a tensor of the same layout.
  Status CopyToDev(const std::string& name, Tensor& tensor);
  Status CopyToHost(const std::string& name, Tensor& host_tensor);

  // A shared empty tensor (UNINITIALIZED) for a name that is not public.
  Tensor& GetDevTensor(const std::string& name);
  // A plane name gives its plane's description; a name that is neither plane
  // nor public a shared description whose status is INVALID_ARGUMENT.
  const TensorInfo& GetDevTensorInfo(const std::string& name);

  const std::vector<std::string>& Names() const { return names_; }

 private:
  // (public index, model index; for a merged tensor that of its ".y" plane).
  using Indices = std::pair<int64_t, int64_t>;
  // (model index, plane tensor), the tensor empty until the merged tensor is
  // first bound.
  using Plane = std::pair<int64_t, Tensor>;

  // Fills names_, infos_, indx_map_ and yuv_nd_map_ from the model's list.
  Status BuildPublicList(const std::vector<std::string>& model_names,
                         const std::vector<TensorInfo>& model_infos);
  Status AddPublic(const std::string& name, const TensorInfo& info, int64_t model_index,
                   bool merged);
  Status CreateTensors(bool lazy_inout);
  Status BindPlanes(const std::string& name, const Tensor& dev_tensor);
  bool IsMerged(int64_t public_index) const { return merged_[public_index]; }

  std::unordered_map<std::string, Indices> indx_map_;
  std::unordered_map<std::string, Plane> yuv_nd_map_;
  std::vector<std::string> names_;
  std::vector<TensorInfo> infos_;
  std::vector<Tensor> device_tensor_;
  std::vector<Tensor> host_tensor_;
  // Public indices that stand for a ".y"/".uv" pair.
  std::vector<bool> merged_;
  SetBufferFn cb_;
  CreateBufferFn create_cb_;
  GetBufferFn init_cb_;
};

}  // namespace vorn
