// Mapping and verifying a model file against reading it into memory. The
// weights lie in raw_data behind the tables; mapping must cost what the
// tables cost, whatever the weight size, while read() pays for every byte.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorn_binary.h"
#include "vorn_mmap.h"
#include "vorn_raw_data.h"

namespace {

constexpr int kTensors = 4000;
// Divides both weight sizes evenly: a slice is 32 KiB for 32 MiB of weights and 256 KiB for 256
// MiB, with no remainder left uncovered.
constexpr int kWeightHeaders = 1024;
constexpr uint64_t kMiB = 1 << 20;

namespace fb = flatbuffers;
namespace binary = vorn::binary;

fb::Offset<binary::TensorInfo> Tensor(fb::FlatBufferBuilder& fbb, int index) {
  // The last dimension runs from 64 to 70 with the index, so neighbouring tables differ in shape
  // as well as in name.
  const std::vector<int64_t> shape = {1, 3, 64, 64 + index % 7};
  const binary::DataType dtype(binary::DataTypeClass_INT, 8, 0);
  return binary::CreateTensorInfoDirect(fbb, binary::DataFormat_FMT_ND, &dtype,
                                        ("tensor_" + std::to_string(index)).c_str(), &shape,
                                        3 * 64 * 64);
}

// A model of kTensors tensor tables and `weight_bytes` of weights in raw_data,
// described by kWeightHeaders headers of a kind-3 section.
std::vector<uint8_t> BuildModel(uint64_t weight_bytes) {
  std::vector<uint8_t> weights(weight_bytes);
  // Marks one byte in each 4 KiB with the low 8 bits of its page number, so the pattern repeats
  // after 256 pages, or 1 MiB.
  for (uint64_t i = 0; i < weight_bytes; i += 4096) {
    weights[i] = static_cast<uint8_t>(i >> 12);
  }
  // The initial capacity holds the weights plus 4 MiB for the tables. A builder that outgrows its
  // buffer moves to a larger one and copies what it holds, here the weights too.
  fb::FlatBufferBuilder fbb(weight_bytes + 4 * kMiB);
  // FlatBufferBuilder fills its buffer from the end towards the front, so the weights, created
  // first, land behind all the tables.
  const binary::RawDataOffset raw = binary::CreateRawData(fbb, weights.data(), weights.size());
  weights = {};

  std::vector<fb::Offset<binary::TensorInfo>> inputs;
  std::vector<fb::Offset<binary::TensorInfo>> outputs;
  for (int i = 0; i < kTensors; ++i) {
    (i % 2 == 0 ? inputs : outputs).push_back(Tensor(fbb, i));
  }
  std::vector<fb::Offset<binary::DataHeader>> headers;
  const uint64_t slice = weight_bytes / kWeightHeaders;
  for (int i = 0; i < kWeightHeaders; ++i) {
    // Slices adjoin: with 32 MiB of weights, header 3 has size 32768 and offset 98304, just where
    // header 2 ends.
    headers.push_back(binary::CreateDataHeaderDirect(fbb, slice, slice * i, i + 1, 0,
                                                     ("w" + std::to_string(i)).c_str()));
  }
  const auto section = binary::CreateDataSectionDirect(fbb, nullptr, &headers, 3, "weights");
  const std::vector<fb::Offset<binary::DataSection>> sections = {section};
  const auto header =
      binary::CreateModelHeader(fbb, binary::HeaderConst_MAGIC, binary::HeaderConst_VERSION);
  const auto config = binary::CreateModelConfig(fbb, 0, 4);
  const auto name = fbb.CreateString("bench");
  const auto weight_vector = fbb.CreateVector(sections);
  const auto input_vector = fbb.CreateVector(inputs);
  const auto output_vector = fbb.CreateVector(outputs);

  // FlatBuffers allows no string, vector or other table to be created while a table is open, so
  // everything the model refers to is finished above this line.
  binary::ModelBuilder model(fbb);
  model.add_header(header);
  model.add_name(name);
  model.add_weights(weight_vector);
  model.add_inputs(input_vector);
  model.add_outputs(output_vector);
  model.add_model_config(config);
  binary::AddRawData(model, raw);
  fbb.Finish(model.Finish());
  // Copies the finished bytes out, because the builder's buffer dies with it on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// One file per weight size, written on first use and removed at exit.
class ModelFiles {
 public:
  ~ModelFiles() {
    for (const auto& [size, path] : paths_) {
      std::remove(path.c_str());
    }
  }

  // Benchmarks call this before their timed loop, so building and writing the file is never timed.
  // The returned reference stays valid as more sizes are added, since std::map does not move its
  // nodes.
  const std::string& Path(uint64_t weight_mib) {
    auto it = paths_.find(weight_mib);
    if (it == paths_.end()) {
      // The process id keeps two benchmark processes from overwriting or removing each other's
      // files.
      const std::string path = "/tmp/vorn_bench_model_" + std::to_string(::getpid()) + "_" +
                               std::to_string(weight_mib) + ".ymx";
      const std::vector<uint8_t> bytes = BuildModel(weight_mib * kMiB);
      // A file that cannot be written fails the benchmark at its mapping.
      if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
      }
      it = paths_.emplace(weight_mib, path).first;
    }
    return it->second;
  }

 private:
  std::map<uint64_t, std::string> paths_;
};

ModelFiles& Files() {
  static ModelFiles files;
  return files;
}

// Faults of the whole process served without disk I/O, counted since it started, so callers take
// the difference of two readings.
long MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void Report(benchmark::State& state, uint64_t file_size, long faults) {
  state.counters["file_MiB"] = static_cast<double>(file_size) / kMiB;
  // kAvgIterations divides the total by the number of iterations, which makes this the page faults
  // of one iteration.
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_MapAndVerify(benchmark::State& state) {
  const std::string& path = Files().Path(state.range(0));
  uint64_t size = 0;
  long faults = 0;
  for (auto _ : state) {
    const long before = MinorFaults();
    // Made anew in each iteration, so every pass maps the file again. Its destruction at the end
    // of the body is timed, but comes after the second fault reading.
    vorn::ReadOnlyMMapFile file;
    if (!file.InitOpt(path) || !binary::VerifyModelBuffer(file.data(), file.size())) {
      state.SkipWithError("map or verify failed");
      break;
    }
    size = file.size();
    faults += MinorFaults() - before;
  }
  Report(state, size, faults);
}

void BM_MapVerifyAndLoad(benchmark::State& state) {
  const std::string& path = Files().Path(state.range(0));
  uint64_t size = 0;
  long faults = 0;
  for (auto _ : state) {
    const long before = MinorFaults();
    vorn::ReadOnlyMMapFile file;
    // Declared after `file`, so it is destroyed first, while the bytes it was loaded from still
    // exist.
    binary::ModelManager manager;
    // The order matters: each step runs only if the one before it succeeded, so Load sees only
    // bytes that passed verification.
    if (!file.InitOpt(path) || !binary::VerifyModelBuffer(file.data(), file.size()) ||
        manager.Load(file.data(), file.size()) != vorn::OK) {
      state.SkipWithError("map, verify or load failed");
      break;
    }
    size = file.size();
    faults += MinorFaults() - before;
  }
  Report(state, size, faults);
}

void BM_ReadAndVerify(benchmark::State& state) {
  const std::string& path = Files().Path(state.range(0));
  uint64_t size = 0;
  long faults = 0;
  for (auto _ : state) {
    const long before = MinorFaults();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open needs no test of its own: lseek on -1 returns -1, the vector gets (-1 + 7) / 8
    // = 0 words, the loop is skipped, and `done` (0) differs from `length` (-1), which reports the
    // error.
    const off_t length = ::lseek(fd, 0, SEEK_END);
    // uint64_t elements: the loaders need 8-byte aligned bytes.
    std::vector<uint64_t> words((length + 7) / 8);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    off_t done = 0;
    while (done < length) {
      // pread may return fewer bytes than asked for, so the loop goes on from `done`. End of file
      // or an error leaves `done` short, which the check after close catches.
      const ssize_t got = ::pread(fd, bytes + done, length - done, done);
      if (got <= 0) {
        break;
      }
      done += got;
    }
    ::close(fd);
    if (done != length || !binary::VerifyModelBuffer(bytes, length)) {
      state.SkipWithError("read or verify failed");
      break;
    }
    size = length;
    faults += MinorFaults() - before;
  }
  Report(state, size, faults);
}

// The arguments are weight sizes in MiB. Eight times the weights should leave the two mapping
// cases about level, while the reading case grows with them.
BENCHMARK(BM_MapAndVerify)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapVerifyAndLoad)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndVerify)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
