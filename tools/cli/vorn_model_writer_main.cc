// vorn-model-writer: writes a named sample model into a file.
//   vorn-model-writer <sample> <path>
//   vorn-model-writer --list

#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace {

// Kept apart from 1, which reports a failed build or write, so that scripts can tell a wrong call
// from a failed one.
constexpr int kUsageError = 2;

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: vorn-model-writer <sample> <path>\n"
               "       vorn-model-writer --list\n"
               "Writes the sample model <sample> to <path>.\n");
}

void PrintSamples() {
  for (const vorn::tools::SampleModel& sample : vorn::tools::SampleModels()) {
    std::printf("%-14s %s\n", sample.name.c_str(), sample.summary.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Options count only when they stand alone; with a second argument, "--list" is looked up as a
  // sample name.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    PrintSamples();
    return 0;
  }
  if (argc != 3) {
    PrintUsage(stderr);
    return kUsageError;
  }
  vorn::tools::ModelPlan plan;
  std::string error;
  // The name is resolved before the output path is used, so an unknown sample leaves an existing
  // file untouched.
  if (vorn::tools::MakeSampleModel(argv[1], &plan, &error) != vorn::OK) {
    std::fprintf(stderr, "vorn-model-writer: %s (try --list)\n", error.c_str());
    return kUsageError;
  }
  if (vorn::tools::WriteModelFile(plan, argv[2], &error) != vorn::OK) {
    std::fprintf(stderr, "vorn-model-writer: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
