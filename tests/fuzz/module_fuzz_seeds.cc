// Writes the seed corpus of the module-loading fuzz target into the
// directory given as the only argument: every writer sample aimed at the
// fuzz target's backend, and the sample container.

#include <cstdio>
#include <string>
#include <vector>

#include "module_backend.h"
#include "vorn_tools/container_writer.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace {

bool Write(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::string error;
  if (vorn::tools::WriteBytesFile(bytes, path, &error) != vorn::OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string error;
  for (const vorn::tools::SampleModel& sample : vorn::tools::SampleModels()) {
    std::vector<uint8_t> bytes;
    if (vorn::testing::BuildSampleBytes(sample.name, &bytes, &error) != vorn::OK ||
        !Write(bytes, dir + "/" + sample.name + ".ymx")) {
      std::fprintf(stderr, "%s: %s\n", sample.name.c_str(), error.c_str());
      return 1;
    }
  }
  vorn::tools::ContainerPlan container;
  std::vector<uint8_t> bytes;
  if (vorn::tools::MakeSampleContainer(&container, &error) != vorn::OK ||
      vorn::tools::BuildContainer(container, &bytes, &error) != vorn::OK ||
      !Write(bytes, dir + "/container.ymxs")) {
    std::fprintf(stderr, "container: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
