// Inputs and outputs of a loaded model from host and device tensors in
// contiguous and strided layouts, YUV pairs under their base name, names,
// counts and descriptions, and names that are not there.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "vorn/vorn_module.h"
#include "vorn_module_impl.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {
namespace {

constexpr int64_t kRows = tools::kAddRows;
constexpr int64_t kCols = tools::kAddCols;
// Rows of 12 floats instead of 8.
const std::vector<int64_t> kPaddedStrides = {12 * sizeof(float), sizeof(float)};

// Describes x as the add sample declares it unless told otherwise. Empty strides give the
// contiguous layout, here 32 bytes to a row.
TensorInfo XInfo(const std::vector<int64_t>& strides = {}, DataType dtype = FLOAT32,
                 const std::vector<int64_t>& shape = {kRows, kCols}) {
  return TensorInfo::CreateNDInfo(shape, dtype, strides);
}

// Each element gets its own value, for example 203 at row 2, column 3, so swapped or shifted rows
// and columns show up. This holds for up to 100 columns, and the values are small enough to be
// exact in a float.
float ValueAt(int64_t row, int64_t col) { return static_cast<float>(row * 100 + col); }

// Writes ValueAt into a host tensor of any ND layout.
void Fill(const Tensor& host) {
  const std::vector<int64_t> strides = host.Info().AsFormular().Stride();
  auto* bytes = static_cast<uint8_t*>(host.Data());
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t c = 0; c < kCols; ++c) {
      const float value = ValueAt(r, c);
      // The offset is in bytes and follows the tensor's own strides: row 2, column 3 lies at 76
      // with dense rows of 32 bytes and at 108 with padded rows of 48. The gaps between padded
      // rows are left unwritten.
      std::memcpy(bytes + r * strides[0] + c * strides[1], &value, sizeof(value));
    }
  }
}

// ValueAt plus `plus` (the bias, for an output) everywhere.
void ExpectValues(const Tensor& host, const std::vector<float>& plus = {}) {
  // A failed assertion leaves this helper only; the calling test is marked as failed but goes on.
  ASSERT_EQ(host.GetInitStatus(), OK);
  ASSERT_EQ(host.Device(), Device::CPU);
  const std::vector<int64_t> strides = host.Info().AsFormular().Stride();
  const auto* bytes = static_cast<const uint8_t*>(host.Data());
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t c = 0; c < kCols; ++c) {
      float value = 0;
      std::memcpy(&value, bytes + r * strides[0] + c * strides[1], sizeof(value));
      // The added values are dense and in row order whatever the strides of the tensor, so row 1,
      // column 2 takes entry 10. A list that is not empty needs all 32 entries. The comparison is
      // exact, without a tolerance.
      const float expected = ValueAt(r, c) + (plus.empty() ? 0.0F : plus[r * kCols + c]);
      ASSERT_EQ(value, expected) << "at " << r << ", " << c;
    }
  }
}

Tensor FilledHost(const TensorInfo& info) {
  Tensor host = Tensor::CreateHostTensor(info);
  Fill(host);
  return host;
}

// Slot 5 with CPU, which the facade does not offer: a contiguous host copy.
Tensor HostInput(Module& module, const std::string& name) {
  return module.impl()->GetInput(name, Device::CPU);
}

// The device tensor takes over the host tensor's description with its strides, so the layout given
// to FilledHost decides whether a later SetInput binds or copies.
Tensor DeviceOf(const Tensor& host) {
  Tensor device = Tensor::CreateDeviceTensor(host.Info(), 0, 0, kModuleBackend);
  EXPECT_EQ(device.GetInitStatus(), OK);
  EXPECT_EQ(host.CopyTo(device), OK);
  return device;
}

using ModuleIoTest = DenseAddModuleTest;

TEST_F(ModuleIoTest, HostInputsOfEveryLayout) {
  for (const std::vector<int64_t>& strides : {std::vector<int64_t>{}, kPaddedStrides}) {
    // Shows as 0 for the contiguous layout and 2 for the padded one.
    SCOPED_TRACE(strides.size());
    ASSERT_EQ(module_.SetInput("x", FilledHost(XInfo(strides))), OK);
    // The input is checked before the run as well, which separates a wrong copy into the model
    // from a wrong result of the kernel.
    ExpectValues(HostInput(module_, "x"));
    ASSERT_EQ(module_.Run(true), OK);
    ExpectValues(module_.GetOutput("y"), tools::AddSampleBias());
  }
}

// The model's own rows are padded to 64 elements.
TEST_F(ModuleIoTest, PaddedDeviceLayout) {
  tools::ModelPlan plan = Sample("add");
  // A row takes 256 bytes on the device, against 32 in a contiguous tensor and 48 in a padded one,
  // so the copies below have to convert between three layouts.
  plan.inputs->front().Strides({64 * sizeof(float), sizeof(float)});
  const ModelBytes bytes = Build(plan);
  Module padded = Module::LoadFromMem(bytes.data(), bytes.size());
  ASSERT_TRUE(padded);
  // Makes sure that the model really is padded; with equal sizes the copies would have nothing to
  // convert.
  ASSERT_GT(padded.GetInputInfo("x").MemSize(), XInfo().MemSize());
  ASSERT_EQ(padded.SetInput("x", FilledHost(XInfo())), OK);
  ExpectValues(HostInput(padded, "x"));
  Tensor strided = Tensor::CreateHostTensor(XInfo(kPaddedStrides));
  ASSERT_EQ(padded.GetInput("x", strided), OK);
  ExpectValues(strided);

  // Remembers the address of the module's own buffer. The contiguous device tensor does not have
  // the model's strides, so its data has to be copied in and the address must stay the same.
  void* own = padded.GetInput("x").Data();
  ASSERT_EQ(padded.SetInput("x", DeviceOf(FilledHost(XInfo()))), OK);
  EXPECT_EQ(padded.GetInput("x").Data(), own) << "copied, not bound";
  ExpectValues(HostInput(padded, "x"));
}

TEST_F(ModuleIoTest, DeviceInputOfTheSameLayoutIsBound) {
  const Tensor device = DeviceOf(FilledHost(XInfo()));
  // Taken before the binding, so that the check below shows an already handed out tensor changing
  // its address along with the module. Code that keeps such a tensor must not assume a fixed
  // address.
  const Tensor kept = module_.GetInput("x");
  ASSERT_EQ(module_.SetInput("x", device), OK);
  EXPECT_EQ(module_.GetDevInput("x").Data(), device.Data());
  EXPECT_EQ(kept.Data(), device.Data()) << "the module's tensor follows the binding";
  ASSERT_EQ(module_.Run(true), OK);
  ExpectValues(module_.GetOutput("y"), tools::AddSampleBias());
}

TEST_F(ModuleIoTest, DeviceInputOfAnotherLayoutIsCopied) {
  void* own = module_.GetInput("x").Data();
  // Shape and type agree with the model and only the strides differ, 48 bytes to a row instead of
  // 32. SetInput then copies into the module's own buffer, where the test above had the caller's
  // memory bound.
  const Tensor device = DeviceOf(FilledHost(XInfo(kPaddedStrides)));
  ASSERT_EQ(module_.SetInput("x", device), OK);
  EXPECT_EQ(module_.GetDevInput("x").Data(), own);
  ASSERT_EQ(module_.Run(true), OK);
  ExpectValues(module_.GetOutput("y"), tools::AddSampleBias());
}

// Copying can make up for other strides but not for another shape or element type. Each tensor
// differs from the model in one of the two only, and the log names the given value before the
// expected one.
TEST_F(ModuleIoTest, DeviceInputOfAnotherShapeOrTypeIsRefused) {
  const Tensor shape = Tensor::CreateDeviceTensor(XInfo({}, FLOAT32, {4, 4}), 0, 0, kModuleBackend);
  EXPECT_EQ(module_.SetInput("x", shape), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("input_formular.Shape() == local_formular.Shape()"));
  EXPECT_TRUE(log_->Contains("Shape mismatch: [4, 4] != [4, 8]"));
  const Tensor type = Tensor::CreateDeviceTensor(XInfo({}, FLOAT16), 0, 0, kModuleBackend);
  EXPECT_EQ(module_.SetInput("x", type), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("DataType mismatch: FLOAT16 != FLOAT32"));
}

TEST_F(ModuleIoTest, BindingSettersWantDeviceTensorsOfTheExactDescription) {
  Tensor host = FilledHost(XInfo());
  EXPECT_EQ(module_.SetDevInput("x", host), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("tensor.Buffer().Device() != Device::CPU"));
  // SetInput accepts this layout by copying. The binding setters have no such way out: the kernel
  // would work directly on the caller's memory, so the strides have to match too.
  Tensor padded = DeviceOf(FilledHost(XInfo(kPaddedStrides)));
  EXPECT_EQ(module_.SetDevInput("x", padded), INVALID_ARGUMENT);
  EXPECT_EQ(module_.SetDevOutput("y", padded), INVALID_ARGUMENT);
  Tensor empty;
  EXPECT_EQ(module_.SetDevOutput("y", empty), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("'tensor.GetInitStatus() == OK' FAILED!"));
  // The counterpart to the refusals: the same host data, moved to a device tensor with the model's
  // exact description, is accepted.
  Tensor input = DeviceOf(host);
  EXPECT_EQ(module_.SetDevInput("x", input), OK);
}

TEST_F(ModuleIoTest, BoundDeviceOutputReceivesTheResult) {
  Tensor output = Tensor::CreateDeviceTensor(XInfo(), 0, 0, kModuleBackend);
  // Bound before the run, so the kernel writes straight into the caller's tensor. The result is
  // then read from that tensor and not through the module.
  ASSERT_EQ(module_.SetDevOutput("y", output), OK);
  ASSERT_EQ(module_.SetInput("x", FilledHost(XInfo())), OK);
  ASSERT_EQ(module_.Run(true), OK);
  Tensor read = Tensor::CreateHostTensor(XInfo());
  ASSERT_EQ(output.CopyTo(read), OK);
  ExpectValues(read, tools::AddSampleBias());
}

TEST_F(ModuleIoTest, GettersOfEveryDevice) {
  ASSERT_EQ(module_.SetInput("x", FilledHost(XInfo())), OK);
  const Tensor host = HostInput(module_, "x");
  EXPECT_TRUE(host.Info().IsContiguous());
  // The first copy is still alive while the second is made, so the two cannot share an address by
  // reuse of freed memory.
  EXPECT_NE(host.Data(), HostInput(module_, "x").Data()) << "a new copy each time";
  const Tensor zrtl = module_.GetInput("x");
  EXPECT_EQ(zrtl.Device(), Device::ZRTL);
  EXPECT_EQ(module_.GetOutput("y", Device::DEV_INNER).Data(), module_.GetDevOutput("y").Data());
  EXPECT_TRUE(log_->Contains("[VORN] Module GetInput: [x] , device: 0"));
  EXPECT_TRUE(log_->Contains("[VORN] Module GetOutput: [y] , device: 3"));
  EXPECT_TRUE(log_->Contains("[VORN] Module GetDevOutput(Device): [y] "));
}

TEST_F(ModuleIoTest, GettersIntoCallerTensors) {
  ASSERT_EQ(module_.SetInput("x", FilledHost(XInfo())), OK);
  // Reading into a host tensor converts to whatever strides the caller chose, here rows of 48
  // bytes from a dense input.
  Tensor padded_host = Tensor::CreateHostTensor(XInfo(kPaddedStrides));
  ASSERT_EQ(module_.GetInput("x", padded_host), OK);
  ExpectValues(padded_host);
  EXPECT_TRUE(log_->Contains("[VORN] Module Input: [x] to to tensor: TensorInfo"));

  Tensor same_device = Tensor::CreateDeviceTensor(XInfo(), 0, 0, kModuleBackend);
  ASSERT_EQ(module_.GetInput("x", same_device), OK);
  Tensor back = Tensor::CreateHostTensor(XInfo());
  ASSERT_EQ(same_device.CopyTo(back), OK);
  ExpectValues(back);

  // Only the strides differ from the output, yet a device target gets no conversion and is
  // refused, unlike the padded host tensor above.
  Tensor padded_device = Tensor::CreateDeviceTensor(XInfo(kPaddedStrides), 0, 0, kModuleBackend);
  EXPECT_EQ(module_.GetOutput("y", padded_device), INVALID_ARGUMENT);
  // The tensor was accepted a moment ago, so only the name can be the reason for this refusal.
  EXPECT_EQ(module_.GetInput("nope", padded_host), INVALID_ARGUMENT);
}

// How an unknown name is reported depends on the kind of call: setters return INVALID_ARGUMENT for
// host and device tensors alike, tensor getters give an UNINITIALIZED tensor, and the description
// getters give a description whose status is INVALID_ARGUMENT.
TEST_F(ModuleIoTest, NamesThatAreNotThere) {
  EXPECT_EQ(module_.SetInput("nope", FilledHost(XInfo())), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("input_container_->CopyFromHost(name, tensor)"));
  EXPECT_EQ(module_.SetInput("nope", DeviceOf(FilledHost(XInfo()))), INVALID_ARGUMENT);
  EXPECT_EQ(module_.GetOutput("nope").GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(HostInput(module_, "nope").GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(module_.GetInputInfo("nope").GetInitStatus(), INVALID_ARGUMENT);
  EXPECT_EQ(module_.GetOutputInfo("nope").GetInitStatus(), INVALID_ARGUMENT);
}

TEST_F(ModuleIoTest, DescriptionsAreCopies) {
  TensorInfo info = module_.GetInputInfo("x");
  ASSERT_EQ(info.GetInitStatus(), OK);
  // Changes the returned description only. The module still reports none on the next request, so
  // callers may edit what they get without touching the model.
  info.SetQuantInfo(std::make_shared<QuantInfo>());
  EXPECT_EQ(module_.GetInputInfo("x").GetQuantInfo(), nullptr);
  EXPECT_TRUE(log_->Contains("[VORN] GetInputInfo: [x] TensorInfo"));
}

TEST_F(ModuleIoTest, NamesAndCountsByIndex) {
  const ModelBytes bytes = BuildSample("noop");
  Module noop = Module::LoadFromMem(bytes.data(), bytes.size());
  ASSERT_EQ(noop.GetInputNum(), 4u);
  ASSERT_EQ(noop.GetOutputNum(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(noop.GetInputName(i), "in" + std::to_string(i));
    EXPECT_EQ(noop.GetOutputName(i), "out" + std::to_string(i));
  }
  // The nearest indices outside the valid range of 0 to 3. Both give an empty name, and the logged
  // check on the lower bound belongs to -1, since 4 passes it.
  for (int index : {-1, 4}) {
    EXPECT_EQ(noop.GetInputName(index), "");
    EXPECT_EQ(noop.GetOutputName(index), "");
  }
  EXPECT_TRUE(log_->Contains("index >= 0"));
}

class ModuleYuvTest : public ModuleTest {
 protected:
  // Small even sizes, as the UV plane halves both: the Y plane takes 8 * 16 = 128 bytes and the UV
  // plane 4 * 8 * 2 = 64.
  static constexpr int64_t kHeight = 8;
  static constexpr int64_t kWidth = 16;

  void SetUp() override {
    ModuleTest::SetUp();
    bytes_ = BuildSample("yuv_copy");
    module_ = Module::LoadFromMem(bytes_.data(), bytes_.size());
    ASSERT_TRUE(module_);
  }

  // A host YUV420SP image whose bytes count up from 1, staying below 0x7F.
  static Tensor Image() {
    Tensor image = Tensor::CreateHostTensor(TensorInfo::CreateYUVInfo(kWidth, kHeight, YUV420SP));
    auto* bytes = static_cast<uint8_t*>(image.Data());
    for (uint64_t i = 0; i < image.MemSize(); ++i) {
      // Runs from 1 to 100 and starts over, so byte 99 holds 100 and byte 100 holds 1 again. No
      // byte is zero, which keeps image data apart from cleared memory.
      bytes[i] = static_cast<uint8_t>(1 + i % 100);
    }
    return image;
  }

  ModelBytes bytes_;
  Module module_;
};

TEST_F(ModuleYuvTest, PairsAreOneTensorUnderTheirBaseName) {
  EXPECT_EQ(module_.GetInputNum(), 1u);
  EXPECT_EQ(module_.GetOutputNum(), 1u);
  EXPECT_EQ(module_.GetInputName(0), "image");
  EXPECT_EQ(module_.GetOutputName(0), "copy");
  EXPECT_EQ(module_.GetInputName(1), "");
  const TensorInfo image = module_.GetInputInfo("image");
  EXPECT_EQ(image.Format(), YUV420SP);
  EXPECT_EQ(image.Shape(), (std::vector<int64_t>{3, kHeight, kWidth}));
  EXPECT_EQ(module_.GetInputInfo("image.y").Shape(), (std::vector<int64_t>{kHeight, kWidth}));
  EXPECT_EQ(module_.GetInputInfo("image.uv").Shape(),
            (std::vector<int64_t>{kHeight / 2, kWidth / 2, 2}));
  // A plane has a description of its own but cannot be fetched as a tensor by name; only the base
  // name works here. Filling a plane by its name does work, as a later test shows.
  EXPECT_EQ(module_.GetInput("image.y").GetInitStatus(), UNINITIALIZED);
}

TEST_F(ModuleYuvTest, ImageInRunImageOut) {
  const Tensor image = Image();
  ASSERT_EQ(module_.SetInput("image", image), OK);
  const Tensor back = HostInput(module_, "image");
  ASSERT_EQ(back.GetInitStatus(), OK);
  // Has to hold before the comparison, which reads that many bytes from both tensors.
  ASSERT_EQ(back.MemSize(), image.MemSize());
  EXPECT_EQ(std::memcmp(back.Data(), image.Data(), image.MemSize()), 0);

  ASSERT_EQ(module_.Run(true), OK);
  const Tensor copy = module_.GetOutput("copy");
  ASSERT_EQ(copy.GetInitStatus(), OK);
  // Compares the first 8 * 16 = 128 bytes only, since the sample's kernel does not copy the UV
  // plane.
  EXPECT_EQ(std::memcmp(copy.Data(), image.Data(), kHeight * kWidth), 0)
      << "the kernel copies the Y plane";
}

TEST_F(ModuleYuvTest, APlaneNameFillsThatPlaneOnly) {
  const TensorInfo uv_info = module_.GetInputInfo("image.uv");
  Tensor uv = Tensor::CreateHostTensor(uv_info);
  std::memset(uv.Data(), 0x42, uv.MemSize());
  // The whole image goes in first. In the other order it would overwrite the plane set by its own
  // name.
  ASSERT_EQ(module_.SetInput("image", Image()), OK);
  ASSERT_EQ(module_.SetInput("image.uv", uv), OK);
  const Tensor back = HostInput(module_, "image");
  const auto* bytes = static_cast<const uint8_t*>(back.Data());
  EXPECT_EQ(bytes[0], 1) << "the Y plane is untouched";
  Tensor y;
  Tensor uv_plane;
  // Splitting gives access to the UV plane without computing its offset. The image had 29 in that
  // place (byte 128, 1 + 128 % 100), so 0x42 can only come from the second call.
  ASSERT_EQ(back.SplitYUV(y, uv_plane), OK);
  EXPECT_EQ(static_cast<const uint8_t*>(uv_plane.Data())[0], 0x42);
}

TEST_F(ModuleYuvTest, DeviceImageIsBoundThroughBothPlanes) {
  const Tensor host = Image();
  // Uses the model's own description, because binding demands an exact match and does not convert.
  Tensor device = Tensor::CreateDeviceTensor(module_.GetInputInfo("image"), 0, 0, kModuleBackend);
  ASSERT_EQ(device.GetInitStatus(), OK);
  ASSERT_EQ(host.CopyTo(device), OK);
  ASSERT_EQ(module_.SetDevInput("image", device), OK);
  EXPECT_EQ(module_.GetDevInput("image").Data(), device.Data());
  ASSERT_EQ(module_.Run(true), OK);
  const Tensor copy = module_.GetOutput("copy");
  EXPECT_EQ(std::memcmp(copy.Data(), host.Data(), kHeight * kWidth), 0);
  // The tensor that was just bound under the base name does not fit a single plane, so the plane
  // name refuses it.
  EXPECT_EQ(module_.SetDevInput("image.y", device), INVALID_ARGUMENT);
}

}  // namespace
}  // namespace vorn::testing
