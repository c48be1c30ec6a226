/*
 * Tests the sample models along two routes: built in process through MakeSampleModel and
 * BuildModel, and written by the command line tool run as a child process. The parameterized suite
 * takes every sample through verification, the model manager and a readelf check of its kernel
 * images. Separate tests pin the weights of the "add" variants, the shape of "noop" and the
 * refusal of unknown names. The tool tests compare its file with the in-process bytes and check
 * its exit codes.
 */
#include "vorn_tools/sample_models.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "readelf_reader.h"
#include "vorn_binary.h"
#include "vorn_raw_data.h"
#include "vorn_sim/program.h"
#include "vorn_tools/model_writer.h"

namespace vorn::tools {
namespace {

// The process id keeps test processes that run at the same time from overwriting each other's
// files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "vorn_sample_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened gives an empty vector, so a comparison with expected bytes fails
// instead of crashing.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// After a failure the caller still gets whatever bytes there are.
std::vector<uint8_t> BuildSample(const std::string& name) {
  ModelPlan plan;
  std::string error;
  EXPECT_EQ(MakeSampleModel(name, &plan, &error), OK) << error;
  std::vector<uint8_t> bytes;
  EXPECT_EQ(BuildModel(plan, &bytes, &error), OK) << error;
  return bytes;
}

// The same substring rule by which the backend picks the sections to launch; the two have to
// change together.
bool IsEntrySection(const std::string& section, const std::string& model_name) {
  return section.find(model_name) != std::string::npos ||
         section.find(kKernelEntrySection) != std::string::npos;
}

class SampleModelTest : public ::testing::TestWithParam<std::string> {};

// What a load needs of every sample: the buffer verifies, the header and
// metadata pass the model manager, every kernel image is an ELF file whose
// PROGBITS entry sections hold simulator programs for the model's in_out.
TEST_P(SampleModelTest, VerifiesLoadsAndCarriesEntryPrograms) {
  if (!testing::ReadelfAvailable()) {
    GTEST_SKIP() << "readelf is not installed";
  }
  const std::vector<uint8_t> bytes = BuildSample(GetParam());
  // Verification comes first because the FlatBuffer accessors used below follow offsets without
  // checking them.
  ASSERT_TRUE(binary::VerifyModelBuffer(bytes.data(), bytes.size()));
  binary::ModelManager manager;
  ASSERT_EQ(manager.Load(bytes.data(), bytes.size()), OK);
  EXPECT_EQ(manager.GetTarget(), "ra5");
  const binary::Model* model = manager.GetModel();
  const std::string model_name = model->name()->str();
  ASSERT_NE(model->kernels(), nullptr);
  ASSERT_GT(model->kernels()->size(), 0u);

  const std::string path = TempPath(GetParam() + ".elf");
  size_t entries = 0;
  for (const binary::DataSection* kernel : *model->kernels()) {
    const std::vector<uint8_t> image(kernel->data()->begin(), kernel->data()->end());
    // readelf needs a file, so each image in turn goes to the same path.
    ASSERT_EQ(WriteBytesFile(image, path), OK);
    const auto sections = testing::ReadelfSections(path);
    ASSERT_TRUE(sections.has_value());
    for (const testing::ReadelfSection& section : *sections) {
      if (section.type != "PROGBITS" || !IsEntrySection(section.name, model_name)) continue;
      // Counted over all images of the model, so one image without an entry section passes as long
      // as another has one.
      ++entries;
      const auto program = testing::ReadelfSectionBytes(path, section.name);
      ASSERT_TRUE(program.has_value());
      // Stops the test before the memcpy below could read past a program too short to hold a
      // header.
      ASSERT_GE(program->size(), sim::kProgramHeaderSize);
      sim::ProgramHeader header;
      std::memcpy(&header, program->data(), sizeof(header));
      EXPECT_EQ(std::memcmp(header.magic, sim::kProgramMagic, 4), 0);
      EXPECT_EQ(header.version, sim::kProgramVersion);
      EXPECT_EQ(header.input_count, model->inputs()->size());
      EXPECT_EQ(header.output_count, model->outputs()->size());
      // The data area must end exactly at the end of the section: neither cut short nor followed
      // by extra bytes.
      EXPECT_EQ(program->size(), header.data_offset + header.data_size);
    }
  }
  std::remove(path.c_str());
  EXPECT_GT(entries, 0u) << "no section the backend would launch";
}

std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const SampleModel& sample : SampleModels()) names.push_back(sample.name);
  return names;
}

// The sample name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores, as gtest demands. A sample added to SampleModels() is covered without a change
// here.
INSTANTIATE_TEST_SUITE_P(AllSamples, SampleModelTest, ::testing::ValuesIn(SampleNames()),
                         [](const auto& info) { return info.param; });

TEST(SampleModels, AddComputesWithTheBiasItCarries) {
  const std::vector<uint8_t> bytes = BuildSample("add");
  const binary::Model* model = binary::GetModel(bytes.data());
  const binary::DataSection* section = model->weights()->Get(0);
  const binary::DataHeader* header = section->headers()->Get(0);
  const std::vector<float> bias = AddSampleBias();
  ASSERT_EQ(header->size(), bias.size() * sizeof(float));
  // The offset counts from the start of the section's own data here; for add_raw below it counts
  // from the start of raw_data.
  EXPECT_EQ(std::memcmp(section->data()->data() + header->offset(), bias.data(), header->size()),
            0);
  // Four bytes for each float32 element, with no padding between rows.
  EXPECT_EQ(model->inputs()->Get(0)->mem_size(), kAddRows * kAddCols * 4);

  // add_raw holds the same bias in raw_data; add_stripped names it by hash only.
  const std::vector<uint8_t> raw_bytes = BuildSample("add_raw");
  const binary::Model* raw_model = binary::GetModel(raw_bytes.data());
  const binary::DataHeader* raw_header = raw_model->weights()->Get(0)->headers()->Get(0);
  const binary::RawDataSpan raw = binary::GetRawData(*raw_model);
  ASSERT_LE(raw_header->offset() + raw_header->size(), raw.size);
  EXPECT_EQ(std::memcmp(raw.data + raw_header->offset(), bias.data(), raw_header->size()), 0);

  const std::vector<uint8_t> stripped_bytes = BuildSample("add_stripped");
  const binary::DataHeader* stripped =
      binary::GetModel(stripped_bytes.data())->weights()->Get(0)->headers()->Get(0);
  EXPECT_EQ(stripped->offset(), kStrippedOffset);
  // Equal hashes across the three variants are what ties the stripped weight to its bytes in the
  // other two.
  EXPECT_EQ(stripped->hash(), header->hash());
  EXPECT_EQ(raw_header->hash(), header->hash());
}

TEST(SampleModels, NoopHasTheShapeTheBenchmarksExpect) {
  const std::vector<uint8_t> bytes = BuildSample("noop");
  const binary::Model* model = binary::GetModel(bytes.data());
  EXPECT_EQ(model->inputs()->size(), 4u);
  EXPECT_EQ(model->outputs()->size(), 4u);
  EXPECT_EQ(model->weights()->Get(0)->headers()->size(), 8u);
  EXPECT_EQ(model->workspaces()->size(), 2u);
}

TEST(SampleModels, UnknownNameIsRefused) {
  ModelPlan plan;
  std::string error;
  EXPECT_EQ(MakeSampleModel("resnet", &plan, &error), INVALID_ARGUMENT);
  // The message has to contain the rejected name, since the command line tool prints it to the
  // user.
  EXPECT_NE(error.find("resnet"), std::string::npos);
}

// The exit code stays -1 when the tool could not be started or did not exit normally, so it
// matches none of the expected codes.
struct CliResult {
  int exit_code = -1;
  std::string output;
};

// `args` goes to the shell as it stands, so callers quote their paths. Standard error is merged
// into the output so that tests can search the messages.
CliResult RunCli(const std::string& args) {
  const std::string command = "'" VORN_MODEL_WRITER_CLI "' " + args + " 2>&1";
  CliResult result;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[1024];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ModelWriterCli, WritesTheSampleItIsAskedFor) {
  const std::string path = TempPath("cli_add.ymx");
  const CliResult result = RunCli("add '" + path + "'");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Holds only while building is deterministic: the two byte vectors come from separate processes.
  EXPECT_EQ(ReadFile(path), BuildSample("add"));
  std::remove(path.c_str());
}

// Code 2 covers an unknown sample and a wrong argument count; code 1 is a valid request whose file
// could not be written, here because the directory does not exist.
TEST(ModelWriterCli, ListsSamplesAndRefusesBadUse) {
  const CliResult list = RunCli("--list");
  EXPECT_EQ(list.exit_code, 0);
  for (const SampleModel& sample : SampleModels()) {
    EXPECT_NE(list.output.find(sample.name), std::string::npos) << sample.name;
  }
  const CliResult unknown = RunCli("resnet '" + TempPath("x.ymx") + "'");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.output.find("resnet"), std::string::npos);
  EXPECT_EQ(RunCli("add").exit_code, 2);
  EXPECT_EQ(RunCli("add '" + TempPath("no/such/dir/x.ymx") + "'").exit_code, 1);
}

}  // namespace
}  // namespace vorn::tools
