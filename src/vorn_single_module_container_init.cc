#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_single_module_container.h"

namespace vorn {

namespace {

constexpr const char* kYSuffix = ".y";
constexpr const char* kUVSuffix = ".uv";

bool EndsWith(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string BaseName(const std::string& name, const std::string& suffix) {
  return name.substr(0, name.size() - suffix.size());
}

// Model tensor names by model index. The model manager's name map keeps the
// later index of a name given twice, so an index left without a name means
// two model tensors share one; a public list built from such a map would
// lose a tensor and misplace the others.
Status ModelNames(const std::unordered_map<std::string, int64_t>& model_indices, size_t count,
                  std::vector<std::string>& names) {
  names.assign(count, std::string());
  std::vector<bool> named(count, false);
  for (const auto& [name, index] : model_indices) {
    VORN_CHECK_ERR(index >= 0 && static_cast<uint64_t>(index) < count, INVALID_ARGUMENT,
                   "model tensor", name, "has index", index, "of", count, "tensors");
    VORN_CHECK_ERR(!named[index], INVALID_ARGUMENT, "model tensors", names[index], "and", name,
                   "share index", index);
    names[index] = name;
    named[index] = true;
  }
  for (size_t index = 0; index < count; ++index) {
    VORN_CHECK_ERR(named[index], INVALID_ARGUMENT, "model tensor", index,
                   "shares its name with a later model tensor");
  }
  return OK;
}

// Model indices of the planes by base name, for the bases that have both.
struct PlanePairs {
  std::unordered_map<std::string, int64_t> y;
  std::unordered_map<std::string, int64_t> uv;

  bool IsPairedY(const std::string& name) const {
    return EndsWith(name, kYSuffix) && uv.count(BaseName(name, kYSuffix)) != 0;
  }
  bool IsPairedUV(const std::string& name) const {
    return EndsWith(name, kUVSuffix) && y.count(BaseName(name, kUVSuffix)) != 0;
  }
};

PlanePairs CollectPlanes(const std::vector<std::string>& model_names) {
  PlanePairs planes;
  for (size_t index = 0; index < model_names.size(); ++index) {
    const std::string& name = model_names[index];
    if (EndsWith(name, kYSuffix)) {
      planes.y.emplace(BaseName(name, kYSuffix), static_cast<int64_t>(index));
    } else if (EndsWith(name, kUVSuffix)) {
      planes.uv.emplace(BaseName(name, kUVSuffix), static_cast<int64_t>(index));
    }
  }
  return planes;
}

}  // namespace

TensorContainer::TensorContainer(SetBufferFn cb, CreateBufferFn create_cb, GetBufferFn init_cb)
    : cb_(std::move(cb)), create_cb_(std::move(create_cb)), init_cb_(std::move(init_cb)) {}

Status TensorContainer::Init(const std::unordered_map<std::string, int64_t>& model_indices,
                             const std::vector<TensorInfo>& model_infos,
                             const std::set<std::string>& /*dummy_names*/, bool lazy_inout) {
  std::vector<std::string> model_names;
  VORN_CHECK_OK(ModelNames(model_indices, model_infos.size(), model_names));
  VORN_CHECK_OK(BuildPublicList(model_names, model_infos));
  VORN_LOG(kInfo) << "lazy inout: " << lazy_inout;
  VORN_CHECK_OK(CreateTensors(lazy_inout));
  return OK;
}

// A plane without its partner stays a plain tensor under its own name.
Status TensorContainer::BuildPublicList(const std::vector<std::string>& model_names,
                                        const std::vector<TensorInfo>& model_infos) {
  const PlanePairs planes = CollectPlanes(model_names);
  for (size_t index = 0; index < model_names.size(); ++index) {
    const std::string& name = model_names[index];
    const auto model_index = static_cast<int64_t>(index);
    if (planes.IsPairedUV(name)) {
      yuv_nd_map_.emplace(name, Plane(model_index, Tensor()));
      continue;
    }
    if (!planes.IsPairedY(name)) {
      VORN_CHECK_OK(AddPublic(name, model_infos[index], model_index, false));
      continue;
    }
    const std::string base = BaseName(name, kYSuffix);
    const TensorInfo& y_info = model_infos[index];
    const TensorInfo& uv_info = model_infos[planes.uv.at(base)];
    TensorInfo yuv_info;
    VORN_CHECK_OK(TensorInfo::MergeYUV(y_info, uv_info, yuv_info));
    yuv_nd_map_.emplace(name, Plane(model_index, Tensor()));
    VORN_CHECK_OK(AddPublic(base, yuv_info, model_index, true));
  }
  return OK;
}

Status TensorContainer::AddPublic(const std::string& name, const TensorInfo& info,
                                  int64_t model_index, bool merged) {
  const auto public_index = static_cast<int64_t>(names_.size());
  VORN_CHECK_ERR(indx_map_.emplace(name, Indices(public_index, model_index)).second,
                 INVALID_ARGUMENT, "two public tensors are named", name);
  // Every vector grows in step, so a list left half-built by a failed Init
  // still answers each public index.
  names_.push_back(name);
  infos_.push_back(info);
  device_tensor_.emplace_back();
  host_tensor_.emplace_back();
  merged_.push_back(merged);
  return OK;
}

// A merged tensor gets one new buffer for both planes; every other tensor
// starts over the backend's own buffer.
Status TensorContainer::CreateTensors(bool lazy_inout) {
  for (size_t indx = 0; indx < names_.size(); ++indx) {
    const std::string& name = names_[indx];
    const TensorInfo& info = infos_[indx];
    host_tensor_[indx] =
        lazy_inout ? Tensor(info, Buffer::BufferImpl::CreateLazyHostBuffer(info.MemSize()))
                   : Tensor::CreateHostTensor(info);
    VORN_CHECK_ERR(host_tensor_[indx].GetInitStatus() == OK, RESOURCE_EXHAUSTED,
                   "no staging tensor for", name);
    Buffer dev_buffer;
    if (IsMerged(static_cast<int64_t>(indx))) {
      VORN_CHECK_OK(create_cb_(info.MemSize(), dev_buffer));
    } else {
      VORN_CHECK_OK(init_cb_(name, dev_buffer));
    }
    device_tensor_[indx] = Tensor(info, dev_buffer);
    VORN_CHECK_OK(SetDevTensor(name, device_tensor_[indx]));
  }
  return OK;
}

}  // namespace vorn
