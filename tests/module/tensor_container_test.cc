/*
 * Tests the container that stands between a model's tensors and the public tensors a user sees. A
 * fake model side supplies three callbacks to bind, allocate and look up buffers, and records the
 * bindings it accepts. Init turns the model's names into public ones, merging an img.y and img.uv
 * pair into one YUV tensor img over a single buffer. From there the tests rebind device buffers
 * and copy to and from the host, comparing the bytes. Log lines serve as evidence too: they tell
 * which check refused a tensor and whether staging memory was allocated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_device.h"
#include "vorn_single_module_container.h"

namespace vorn::testing {
namespace {

// Gives a Y plane of 24 bytes and a UV plane of 2 x 3 x 2 = 12 bytes.
constexpr int64_t kHeight = 4;
constexpr int64_t kWidth = 6;

// 3 rows of 5 floats, 20 bytes a row and 60 in all when packed; the row copies below count on
// these numbers.
TensorInfo NdInfo() { return TensorInfo::CreateNDInfo({3, 5}, DataType::FLOAT32); }
TensorInfo YPlane() { return TensorInfo::CreateNDInfo({kHeight, kWidth}, DataType::UINT8); }
TensorInfo UVPlane() {
  return TensorInfo::CreateNDInfo({kHeight / 2, kWidth / 2, 2}, DataType::UINT8);
}

// The model side of a container: what the backend holds for each model
// tensor, and every binding the container asked for.
class ModelTensors {
 public:
  explicit ModelTensors(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

  // The index is the position in infos, which buffers follows in step. A repeated name still
  // appends a description but overwrites its map entry: adding "a" twice leaves two infos and "a"
  // at 1.
  void Add(const std::string& name, const TensorInfo& info) {
    indices[name] = static_cast<int64_t>(infos.size());
    infos.push_back(info);
    buffers.push_back(DeviceBuffer(info.MemSize()));
  }

  Buffer DeviceBuffer(uint64_t size) const {
    Buffer buffer;
    EXPECT_EQ(binary::DeviceBase::CreateBuffer(device_, buffer, size, 0), Status::OK);
    return buffer;
  }

  // The callbacks capture this, so the model object must stay at its address and outlive the
  // container's calls into it.
  TensorContainer MakeContainer() {
    return TensorContainer(
        [this](int64_t index, Buffer& buffer) -> Status {
          // An empty optional equals no index, so nothing is refused by default. A refusal returns
          // before the records change, leaving binds and buffers as they were.
          if (refused_index == index) {
            return Status::UNAVAILABLE;
          }
          binds.emplace_back(index, buffer.Data());
          // Later lookups by name return this new buffer. An index outside the model makes at()
          // throw.
          buffers.at(index) = buffer;
          return Status::OK;
        },
        [this](uint64_t size, Buffer& buffer) -> Status {
          buffer = DeviceBuffer(size);
          return buffer.GetInitStatus();
        },
        [this](const std::string& name, Buffer& buffer) -> Status {
          const auto found = indices.find(name);
          if (found == indices.end()) {
            return Status::INVALID_ARGUMENT;
          }
          buffer = buffers[found->second];
          return Status::OK;
        });
  }

  Status Init(TensorContainer& container, bool lazy_inout = false) const {
    return container.Init(indices, infos, {}, lazy_inout);
  }

  std::unordered_map<std::string, int64_t> indices;
  std::vector<TensorInfo> infos;
  std::vector<Buffer> buffers;
  // Accepted bindings in call order, including those made during Init; the tests look at the last
  // entry or at the count.
  std::vector<std::pair<int64_t, void*>> binds;
  std::optional<int64_t> refused_index;

 private:
  std::shared_ptr<FakeDevice> device_;
};

class TensorContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = CaptureAllLogLines();
    device_ = std::make_shared<FakeDevice>(1);
    model_ = std::make_unique<ModelTensors>(device_);
  }

  // img.y (0), img.uv (1), mask (2).
  TensorContainer ImageModel(bool lazy_inout = false) {
    model_->Add("img.y", YPlane());
    model_->Add("img.uv", UVPlane());
    model_->Add("mask", NdInfo());
    TensorContainer container = model_->MakeContainer();
    EXPECT_EQ(model_->Init(container, lazy_inout), Status::OK);
    return container;
  }

  Tensor HostTensor(const TensorInfo& info, uint8_t seed) const {
    Tensor tensor = Tensor::CreateHostTensor(info);
    auto* bytes = static_cast<uint8_t*>(tensor.Data());
    for (uint64_t i = 0; i < info.MemSize(); ++i) {
      // The value wraps at 256. Padding between rows is filled as well, so a copy that starts a
      // row at the wrong place shows up in the comparison.
      bytes[i] = static_cast<uint8_t>(seed + i);
    }
    return tensor;
  }

  std::vector<uint8_t> Read(const Buffer& buffer, uint64_t offset, uint64_t size) const {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(device_->Read(static_cast<uint8_t*>(buffer.Data()) + offset, bytes.data(), size));
    return bytes;
  }

  static std::vector<uint8_t> Bytes(const Tensor& tensor, uint64_t offset, uint64_t size) {
    const auto* data = static_cast<const uint8_t*>(tensor.Data()) + offset;
    return std::vector<uint8_t>(data, data + size);
  }

  // Host allocations of exactly `size` bytes logged since the last Clear.
  size_t HostAllocations(uint64_t size) const {
    size_t count = 0;
    // The fixed text before the number and the match at the very end keep 60 from matching 160 or
    // 600.
    const std::string suffix = " size:" + std::to_string(size);
    for (const std::string& message : capture_->Messages()) {
      const bool malloc = message.find("malloc host:") != std::string::npos;
      // The length check comes first because the subtraction would wrap for a message shorter than
      // the suffix.
      count += malloc && message.size() >= suffix.size() &&
               message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return count;
  }

  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
  std::unique_ptr<ModelTensors> model_;
};

enum class Kind { kNd, kY, kUV };

TEST_F(TensorContainerTest, PublicNamesMergePairsOnly) {
  struct Case {
    const char* name;
    // Model tensors in index order; names below holds the expected public names in order, and yuv
    // those that must report YUV420SP.
    std::vector<std::pair<std::string, Kind>> model;
    std::vector<std::string> names;
    std::set<std::string> yuv;
  };
  const std::vector<Case> cases = {
      {"plain", {{"a", Kind::kNd}, {"b", Kind::kNd}}, {"a", "b"}, {}},
      {"pair then plain",
       {{"img.y", Kind::kY}, {"img.uv", Kind::kUV}, {"mask", Kind::kNd}},
       {"img", "mask"},
       {"img"}},
      {"pair at its .y member",
       {{"mask", Kind::kNd}, {"img.uv", Kind::kUV}, {"img.y", Kind::kY}},
       {"mask", "img"},
       {"img"}},
      {"lone uv plane", {{"a.uv", Kind::kUV}, {"b", Kind::kNd}}, {"a.uv", "b"}, {}},
      {"lone y plane beside a pair",
       {{"img.y", Kind::kY}, {"img.uv", Kind::kUV}, {"x.y", Kind::kY}},
       {"img", "x.y"},
       {"img"}},
      {"planes of different bases", {{"a.y", Kind::kY}, {"b.uv", Kind::kUV}}, {"a.y", "b.uv"}, {}},
  };
  for (const Case& c : cases) {
    // The previous case's container went out of scope with its iteration, so none of its callbacks
    // can still reach the model being replaced.
    model_ = std::make_unique<ModelTensors>(device_);
    for (const auto& [name, kind] : c.model) {
      model_->Add(name, kind == Kind::kY ? YPlane() : kind == Kind::kUV ? UVPlane() : NdInfo());
    }
    TensorContainer container = model_->MakeContainer();
    ASSERT_EQ(model_->Init(container), Status::OK) << c.name;
    EXPECT_EQ(container.Names(), c.names) << c.name;
    for (const std::string& name : c.names) {
      const bool yuv = c.yuv.count(name) != 0;
      EXPECT_EQ(container.GetDevTensorInfo(name).Format() == DataFmt::YUV420SP, yuv) << name;
      EXPECT_EQ(container.GetDevTensor(name).GetInitStatus(), Status::OK) << name;
    }
    // Every model tensor got a buffer of its own public tensor.
    EXPECT_EQ(model_->binds.size(), c.model.size()) << c.name;
  }
}

TEST_F(TensorContainerTest, ModelsWhoseNamesCollideAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> model;
    // Left empty, the map that Add built is used; otherwise this one replaces it before Init.
    std::unordered_map<std::string, int64_t> indices;
    const char* logged;
  };
  const std::vector<Case> cases = {
      // The model manager keeps the later index of a name given twice.
      {"two model tensors of one name", {"a", "a"}, {{"a", 1}}, "shares its name"},
      {"an index past the model", {"a", "b"}, {{"a", 0}, {"b", 2}}, "has index 2 of 2"},
      {"a pair and a tensor of its base name",
       {"img.y", "img.uv", "img"},
       {},
       "two public tensors are named img"},
  };
  for (const Case& c : cases) {
    capture_->Clear();
    model_ = std::make_unique<ModelTensors>(device_);
    for (const std::string& name : c.model) {
      // The planes get real plane shapes, so that the pair merges to img and meets the third
      // tensor's name.
      model_->Add(name, name == "img.y" ? YPlane() : name == "img.uv" ? UVPlane() : NdInfo());
    }
    if (!c.indices.empty()) {
      model_->indices = c.indices;
    }
    TensorContainer container = model_->MakeContainer();
    EXPECT_EQ(model_->Init(container), Status::INVALID_ARGUMENT) << c.name;
    EXPECT_TRUE(capture_->Contains(c.logged)) << c.name;
  }
}

TEST_F(TensorContainerTest, APairIsOneYuvTensorOverOneBuffer) {
  TensorContainer container = ImageModel();
  EXPECT_EQ(container.GetDevTensorInfo("img.y").Shape(), YPlane().Shape());
  EXPECT_EQ(container.GetDevTensorInfo("img.uv").Shape(), UVPlane().Shape());
  // Once merged, a plane keeps its description but has no device tensor of its own to hand out.
  EXPECT_EQ(container.GetDevTensor("img.y").GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_EQ(container.GetDevTensorInfo("nothing").GetInitStatus(), Status::INVALID_ARGUMENT);

  // Both planes lie in the merged tensor's buffer, the UV plane at its offset.
  const Tensor& img = container.GetDevTensor("img");
  auto* base = static_cast<uint8_t*>(img.Data());
  // The last stride of a YUV description is used as the UV plane's byte offset. It is read and not
  // worked out as 4 x 6 = 24, because layouts differ in where they put that plane.
  const uint64_t uv_offset = img.Info().Stride().back();
  EXPECT_EQ(model_->buffers[0].Data(), base);
  EXPECT_EQ(model_->buffers[1].Data(), base + uv_offset);
  EXPECT_EQ(model_->buffers[2].Data(), container.GetDevTensor("mask").Data());

  // A plane name fills that plane only.
  const Tensor y = HostTensor(YPlane(), 1);
  const Tensor uv = HostTensor(UVPlane(), 100);
  ASSERT_EQ(container.CopyFromHost("img.y", y), Status::OK);
  ASSERT_EQ(container.CopyFromHost("img.uv", uv), Status::OK);
  // Y holds 1 to 24 and UV 100 to 111, so one plane written over the other would be noticed.
  EXPECT_EQ(Read(img.Buffer(), 0, YPlane().Size()), Bytes(y, 0, YPlane().Size()));
  EXPECT_EQ(Read(img.Buffer(), uv_offset, UVPlane().Size()), Bytes(uv, 0, UVPlane().Size()));
}

TEST_F(TensorContainerTest, BindingReplacesTheBufferUnderEveryCopy) {
  TensorContainer container = ImageModel();
  // A copy by value taken before the rebinding; it has to follow the container to the new buffer.
  const Tensor earlier = container.GetDevTensor("mask");
  const Tensor mine(NdInfo(), model_->DeviceBuffer(NdInfo().MemSize()));
  ASSERT_EQ(container.SetDevTensor("mask", mine), Status::OK);
  EXPECT_EQ(earlier.Data(), mine.Data());
  EXPECT_EQ(model_->binds.back(), std::make_pair(int64_t{2}, mine.Data()));
}

TEST_F(TensorContainerTest, BindingRefusesWhatKernelsCouldOverrun) {
  TensorContainer container = ImageModel();
  const TensorInfo padded = TensorInfo::CreateNDInfo({3, 5}, DataType::FLOAT32, {32, 4});
  struct Case {
    const char* name;
    std::string target;
    Tensor tensor;
    const char* logged;
  };
  // Each tensor is wrong in a single respect: the padded one has a buffer large enough for its own
  // layout, and the short one has the right layout but one byte less than it needs.
  const std::vector<Case> cases = {
      {"other strides", "mask", Tensor(padded, model_->DeviceBuffer(padded.MemSize())),
       "local_info:"},
      {"a buffer below the description's size", "mask",
       Tensor(NdInfo(), model_->DeviceBuffer(NdInfo().MemSize() - 1)), "< MemSize:"},
      {"a plane name", "img.y", Tensor(YPlane(), model_->DeviceBuffer(YPlane().MemSize())),
       "yuv_iter == yuv_nd_map_.end()"},
      {"an unknown name", "nothing", Tensor(NdInfo(), model_->DeviceBuffer(NdInfo().MemSize())),
       "name: nothing"},
  };
  const void* bound = container.GetDevTensor("mask").Data();
  const size_t binds = model_->binds.size();
  for (const Case& c : cases) {
    capture_->Clear();
    EXPECT_EQ(container.SetDevTensor(c.target, c.tensor), Status::INVALID_ARGUMENT) << c.name;
    EXPECT_TRUE(capture_->Contains(c.logged)) << c.name;
  }
  // The refusals came before the bind callback, which would have recorded a call, so the model
  // side saw none of these tensors.
  EXPECT_EQ(model_->binds.size(), binds);
  EXPECT_EQ(container.GetDevTensor("mask").Data(), bound);
}

TEST_F(TensorContainerTest, AYuvTensorIsBoundThroughBothPlanesOrNotAtAll) {
  TensorContainer container = ImageModel();
  const TensorInfo info = container.GetDevTensorInfo("img");
  const uint64_t uv_offset = info.Stride().back();
  // Kept as a copy, since a successful bind overwrites the entry in buffers.
  const Buffer old_y = model_->buffers[0];
  const Tensor old_img = container.GetDevTensor("img");
  const Tensor first(info, model_->DeviceBuffer(info.MemSize()));

  // Refuses img.uv after img.y has been accepted. The container must then bind index 0 back to the
  // old buffer, which is why the last recorded binding is index 0 with the old address and not the
  // new one.
  model_->refused_index = 1;
  EXPECT_EQ(container.SetDevTensor("img", first), Status::UNAVAILABLE);
  EXPECT_EQ(model_->buffers[0].Data(), old_y.Data());
  EXPECT_EQ(model_->binds.back(), std::make_pair(int64_t{0}, old_y.Data()));
  EXPECT_EQ(container.GetDevTensor("img").Data(), old_img.Data());
  // The planes still describe the old buffer: a plane copy lands there.
  const Tensor uv = HostTensor(UVPlane(), 7);
  ASSERT_EQ(container.CopyFromHost("img.uv", uv), Status::OK);
  EXPECT_EQ(Read(old_img.Buffer(), uv_offset, UVPlane().Size()), Bytes(uv, 0, UVPlane().Size()));

  model_->refused_index.reset();
  ASSERT_EQ(container.SetDevTensor("img", first), Status::OK);
  auto* base = static_cast<uint8_t*>(first.Data());
  EXPECT_EQ(model_->buffers[0].Data(), base);
  EXPECT_EQ(model_->buffers[1].Data(), base + uv_offset);
  EXPECT_EQ(container.GetDevTensor("img").Data(), base);
}

// Matching layouts go straight to the device; only other layouts take the
// staging tensor, whose memory a lazy container allocates at that first use.
TEST_F(TensorContainerTest, CopiesIntoTheDeviceStageOnlyOtherLayouts) {
  TensorContainer container = ImageModel(true);
  const Buffer& mask = container.GetDevTensor("mask").Buffer();
  const uint64_t staging = NdInfo().MemSize();
  const Tensor same = HostTensor(NdInfo(), 3);
  const Tensor padded =
      HostTensor(TensorInfo::CreateNDInfo({3, 5}, DataType::FLOAT32, {32, 4}), 50);

  // Making the host tensor named same allocated 60 bytes itself; without this Clear it would count
  // as staging.
  capture_->Clear();
  ASSERT_EQ(container.CopyFromHost("mask", same), Status::OK);
  EXPECT_EQ(Read(mask, 0, staging), Bytes(same, 0, staging));
  EXPECT_EQ(HostAllocations(staging), 0U);

  ASSERT_EQ(container.CopyFromHost("mask", padded), Status::OK);
  for (uint64_t row = 0; row < 3; ++row) {
    // Packs the rows: row 2 is read from host byte 64 and lands at device byte 40. The 12 bytes of
    // padding after a host row are not compared.
    EXPECT_EQ(Read(mask, row * 20, 20), Bytes(padded, row * 32, 20)) << "row " << row;
  }
  EXPECT_EQ(HostAllocations(staging), 1U);

  // A YUV host tensor of another layout needs no staging either.
  const Tensor image = HostTensor(TensorInfo::CreateYUVInfo(kWidth, kHeight, DataFmt::YUV420SP), 9);
  const Tensor& img = container.GetDevTensor("img");
  // Guards the premise: with equal UV offsets this copy would not cover differing layouts.
  ASSERT_NE(image.Info().Stride().back(), img.Info().Stride().back());
  ASSERT_EQ(container.CopyFromHost("img", image), Status::OK);
  const uint64_t y_size = kHeight * kWidth;
  EXPECT_EQ(Read(img.Buffer(), 0, y_size), Bytes(image, 0, y_size));
  EXPECT_EQ(Read(img.Buffer(), img.Info().Stride().back(), y_size / 2),
            Bytes(image, image.Info().Stride().back(), y_size / 2));
}

TEST_F(TensorContainerTest, CopiesOutOfTheDevice) {
  TensorContainer container = ImageModel();
  const Tensor values = HostTensor(NdInfo(), 11);
  ASSERT_EQ(container.CopyFromHost("mask", values), Status::OK);
  const TensorInfo padded = TensorInfo::CreateNDInfo({3, 5}, DataType::FLOAT32, {32, 4});

  Tensor host = Tensor::CreateHostTensor(padded);
  ASSERT_EQ(container.CopyToHost("mask", host), Status::OK);
  for (uint64_t row = 0; row < 3; ++row) {
    // The way out spreads the rows again: row 1 goes from packed byte 20 to byte 32 of the host
    // tensor.
    EXPECT_EQ(Bytes(host, row * 32, 20), Bytes(values, row * 20, 20)) << "row " << row;
  }

  Tensor same(NdInfo(), model_->DeviceBuffer(NdInfo().MemSize()));
  ASSERT_EQ(container.CopyToDev("mask", same), Status::OK);
  EXPECT_EQ(Read(same.Buffer(), 0, NdInfo().MemSize()), Bytes(values, 0, NdInfo().MemSize()));

  Tensor other(padded, model_->DeviceBuffer(padded.MemSize()));
  // The good CopyToDev above would otherwise be counted; from here on, a device-to-device call
  // could come only from a copy that should be refused.
  device_->ClearCalls();
  EXPECT_EQ(container.CopyToDev("mask", other), Status::INVALID_ARGUMENT);
  // CopyFromHost takes a plane name, as an earlier test shows, but CopyToHost refuses it.
  EXPECT_EQ(container.CopyToHost("img.y", host), Status::INVALID_ARGUMENT);
  EXPECT_EQ(device_->CountCalls(FakeOp::kDeviceToDevice), 0U);
}

}  // namespace
}  // namespace vorn::testing
