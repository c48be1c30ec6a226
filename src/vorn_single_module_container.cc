/*
 * Binds caller tensors to the backend and copies data between them and the container's device
 * tensors. A name is looked up in the plane map or the public map, and its public index then
 * selects the description, device tensor and staging tensor from parallel vectors. SetDevTensor
 * changes what the backend uses, going through BindPlanes for a merged tensor, while the copy
 * methods leave bindings alone. Copies to or from the host pass through the staging tensor when
 * layouts differ, so two such copies of one tensor must not overlap.
 */
#include "vorn_single_module_container.h"

#include <string>

#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {

namespace {

// Same shape, data type, format and byte strides: a copy needs no staging.
bool LayoutsMatch(const Tensor& a, const Tensor& b) {
  return a.Info().impl()->IsMatchWithOrder(*b.Info().impl());
}

bool IsYuv(const TensorInfo& info) { return info.impl()->isYUV(); }

}  // namespace

// The size check guards the kernels, which write the whole description's
// extent into whatever buffer is bound.
Status TensorContainer::SetDevTensor(const std::string& name, const Tensor& dev_tensor) {
  VORN_CHECK_ERR(dev_tensor.GetInitStatus() == OK, INVALID_ARGUMENT, "name:", name);
  const auto yuv_iter = yuv_nd_map_.find(name);
  // A plane cannot be rebound by itself: both planes of a merged tensor have to stay inside the
  // one buffer recorded for it.
  VORN_CHECK_ERR(yuv_iter == yuv_nd_map_.end(), INVALID_ARGUMENT);
  const auto found = indx_map_.find(name);
  VORN_CHECK_ERR(found != indx_map_.end(), INVALID_ARGUMENT, "name:", name);
  const auto [indx, model_indx] = found->second;
  const TensorInfo& info = dev_tensor.Info();
  const TensorInfo& local_info = infos_[indx];
  VORN_CHECK_ERR(info == local_info, INVALID_ARGUMENT, "info:", info, "!= local_info:", local_info);
  VORN_CHECK_ERR(dev_tensor.Buffer().Size() >= local_info.MemSize(), INVALID_ARGUMENT,
                 "name:", name, "buffer size:", dev_tensor.Buffer().Size(),
                 "< MemSize:", local_info.MemSize());
  if (IsMerged(indx)) {
    VORN_CHECK_OK(BindPlanes(name, dev_tensor));
  } else {
    // The callback takes a mutable reference and may move the buffer away, as the module's
    // callbacks do, so it gets a local copy.
    Buffer buffer = dev_tensor.Buffer();
    VORN_CHECK_OK(cb_(model_indx, buffer));
  }
  // Recorded after the backend has accepted the buffer, so a refused binding leaves the device
  // tensor on the old one.
  device_tensor_[indx].impl()->GetBuffer() = dev_tensor.Buffer();
  return OK;
}

// Both model planes move to the new buffer or neither does: the Y plane goes
// back to the backend's previous buffer when the UV plane is refused.
Status TensorContainer::BindPlanes(const std::string& name, const Tensor& dev_tensor) {
  auto& y = yuv_nd_map_.at(name + ".y");
  auto& uv = yuv_nd_map_.at(name + ".uv");
  Tensor y_plane;
  Tensor uv_plane;
  VORN_CHECK_OK(dev_tensor.SplitYUV(y_plane, uv_plane));
  // Fetched before the Y plane is rebound; afterwards the backend would answer with the new buffer
  // and there would be nothing to go back to.
  Buffer previous_y;
  VORN_CHECK_OK(init_cb_(name + ".y", previous_y));
  Buffer y_buffer = y_plane.Buffer();
  VORN_CHECK_OK(cb_(y.first, y_buffer));
  Buffer uv_buffer = uv_plane.Buffer();
  const Status status = cb_(uv.first, uv_buffer);
  if (status != OK) {
    VORN_LOG(kError) << "Binding " << name << ".uv failed with status " << status << "; " << name
                     << ".y goes back to its previous buffer";
    VORN_CHECK_ERR(cb_(y.first, previous_y) == OK, status, "the Y plane of", name,
                   "stays on the new buffer");
    return status;
  }
  // The plane tensors change once both bindings hold, so that CopyFromHost on a plane name writes
  // into the memory the backend uses.
  y.second = y_plane;
  uv.second = uv_plane;
  return OK;
}

Status TensorContainer::CopyFromHost(const std::string& name, const Tensor& host_tensor) {
  VORN_CHECK_ERR(host_tensor.GetInitStatus() == OK, INVALID_ARGUMENT, "name:", name);
  // A plane name is tried first and copied straight into that plane's view, with no staging even
  // when the layouts differ.
  const auto yuv_iter = yuv_nd_map_.find(name);
  if (yuv_iter != yuv_nd_map_.end()) {
    VORN_CHECK_OK(host_tensor.CopyTo(yuv_iter->second.second));
    return OK;
  }
  const auto found = indx_map_.find(name);
  VORN_CHECK_ERR(found != indx_map_.end(), INVALID_ARGUMENT);
  const int64_t indx = found->second.first;
  Tensor& dev_tensor = device_tensor_[indx];
  // For example, a host tensor with packed 100-byte rows does not match a device tensor whose rows
  // start 128 bytes apart, so it is staged; a YUV tensor is copied directly whatever its strides.
  if (IsYuv(host_tensor.Info()) || LayoutsMatch(dev_tensor, host_tensor)) {
    VORN_CHECK_OK(host_tensor.CopyTo(dev_tensor));
    return OK;
  }
  Tensor& local_host = host_tensor_[indx];
  // The first copy rearranges the data on the host into the device tensor's description, which
  // leaves the second as a transfer between equal layouts.
  VORN_CHECK_OK(host_tensor.CopyTo(local_host));
  VORN_CHECK_OK(local_host.CopyTo(dev_tensor));
  return OK;
}

Status TensorContainer::CopyToDev(const std::string& name, Tensor& tensor) {
  VORN_CHECK_ERR(tensor.GetInitStatus() == OK, INVALID_ARGUMENT, "name:", name);
  const auto found = indx_map_.find(name);
  VORN_CHECK_ERR(found != indx_map_.end(), INVALID_ARGUMENT);
  const Tensor& dev_tensor = device_tensor_[found->second.first];
  const TensorInfo& info = tensor.Info();
  // There is no staging on this path, so a tensor with other strides is refused even if its shape
  // and type agree.
  VORN_CHECK_ERR(dev_tensor.Info().impl()->IsMatchWithOrder(*info.impl()), INVALID_ARGUMENT);
  VORN_CHECK_OK(dev_tensor.CopyTo(tensor));
  return OK;
}

Status TensorContainer::CopyToHost(const std::string& name, Tensor& host_tensor) {
  VORN_CHECK_ERR(host_tensor.GetInitStatus() == OK, INVALID_ARGUMENT, "name:", name);
  const auto found = indx_map_.find(name);
  VORN_CHECK_ERR(found != indx_map_.end(), INVALID_ARGUMENT);
  const int64_t indx = found->second.first;
  const Tensor& dev_tensor = device_tensor_[indx];
  if (LayoutsMatch(dev_tensor, host_tensor)) {
    VORN_CHECK_OK(dev_tensor.CopyTo(host_tensor));
    return OK;
  }
  Tensor& local_host = host_tensor_[indx];
  // The reverse order of CopyFromHost: transfer in the device layout first, then rearrange on the
  // host into the caller's layout.
  VORN_CHECK_OK(dev_tensor.CopyTo(local_host));
  VORN_CHECK_OK(local_host.CopyTo(host_tensor));
  return OK;
}

Tensor& TensorContainer::GetDevTensor(const std::string& name) {
  static Tensor empty;
  const auto found = indx_map_.find(name);
  VORN_CHECK_ERR(found != indx_map_.end(), empty, "name:", name);
  return device_tensor_[found->second.first];
}

const TensorInfo& TensorContainer::GetDevTensorInfo(const std::string& name) {
  static TensorInfo unknown;
  const auto yuv_iter = yuv_nd_map_.find(name);
  if (yuv_iter != yuv_nd_map_.end()) {
    return yuv_iter->second.second.Info();
  }
  const auto found = indx_map_.find(name);
  // Set on each call, before the name is known to be missing, because callers such as InfoOf
  // recognise an unknown name by this status.
  unknown.impl()->GetStatus() = INVALID_ARGUMENT;
  VORN_CHECK_ERR(found != indx_map_.end(), unknown, "name:", name);
  return infos_[found->second.first];
}

}  // namespace vorn
