/*
 * Builds finished FlatBuffers in memory for tests: a single model, or a container whose raw data
 * holds several finished models. Both builders write the raw bytes first, then the child objects,
 * then the root table, and return a copy of the result. The position helpers measure where a field
 * or its vector sits in such a copy, so that a test can patch it.
 */
#include "model_fixture.h"

namespace vorn::binary::testing {
namespace {

// Works from the innermost description outwards, because a child must be finished before its
// parent can refer to it. With depth 2 it makes two tables named "part" and then the outer one
// named "input"; with depth 0, just "input".
flatbuffers::Offset<TensorInfo> BuildTensorChain(flatbuffers::FlatBufferBuilder& fbb, int depth) {
  const DataType dtype(DataTypeClass_INT, 8, 0);
  flatbuffers::Offset<TensorInfo> inner;
  for (int i = 0; i <= depth; ++i) {
    // The innermost table has no child, and adding a null offset leaves the field out.
    auto sub = inner.IsNull() ? 0 : fbb.CreateVector(&inner, 1);
    auto name = fbb.CreateString(i == depth ? "input" : "part");
    auto dims = fbb.CreateVector(std::vector<int64_t>{1, 4});
    // Strings and vectors have to be complete by here: FlatBuffers does not allow them to be
    // created while a table is open.
    TensorInfoBuilder info(fbb);
    info.add_name(name);
    info.add_shape(dims);
    info.add_dtype(&dtype);
    info.add_sub_tensor(sub);
    inner = info.Finish();
  }
  return inner;
}

}  // namespace

Bytes BuildModel(const ModelShape& shape) {
  flatbuffers::FlatBufferBuilder fbb;
  RawDataOffset raw;
  if (shape.raw) {
    // This has to come before anything else is written, since CreateRawData returns a null offset
    // once the builder holds other objects.
    raw = CreateRawData(fbb, shape.raw->data(), shape.raw->size());
  }
  auto header = CreateModelHeader(fbb, HeaderConst_MAGIC, HeaderConst_VERSION);
  auto name = fbb.CreateString("fixture");
  auto input = BuildTensorChain(fbb, shape.sub_tensor_chain);
  auto inputs = fbb.CreateVector(&input, 1);
  const uint64_t raw_size = shape.raw ? shape.raw->size() : 0;
  auto weight = CreateDataHeader(fbb, raw_size, 0, 0x1234, 0, fbb.CreateString("bias"));
  auto section = CreateDataSection(fbb, 0, fbb.CreateVector(&weight, 1), 3);
  auto weights = fbb.CreateVector(&section, 1);
  ModelBuilder model(fbb);
  model.add_header(header);
  model.add_name(name);
  model.add_inputs(inputs);
  model.add_weights(weights);
  AddRawData(model, raw);
  fbb.Finish(model.Finish());
  return Finished(fbb);
}

Bytes BuildContainer(const std::vector<Bytes>& models) {
  Bytes raw_bytes;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const Bytes& model : models) {
    // Rounds up to a multiple of 8 and zero-fills the gap: 13 bytes grow to 16. The offset is
    // taken afterwards, so it skips the padding.
    raw_bytes.resize((raw_bytes.size() + 7) / 8 * 8);
    ranges.emplace_back(raw_bytes.size(), model.size());
    raw_bytes.insert(raw_bytes.end(), model.begin(), model.end());
  }
  flatbuffers::FlatBufferBuilder fbb;
  // Every entry keeps its offset and size fields, zeros included, so tests
  // can patch them.
  fbb.ForceDefaults(true);
  RawDataOffset raw = CreateRawData(fbb, raw_bytes.data(), raw_bytes.size());
  std::vector<flatbuffers::Offset<DataHeader>> entries;
  for (const auto& [offset, size] : ranges) {
    entries.push_back(CreateDataHeader(fbb, size, offset));
  }
  auto entry_vector = fbb.CreateVector(entries);
  auto device = CreateDeviceEntry(fbb, fbb.CreateString("Ra5VsaBackend"), 0);
  auto devices = fbb.CreateVector(&device, 1);
  ModelsBuilder container(fbb);
  AddRawData(container, raw);
  container.add_models(entry_vector);
  container.add_devices(devices);
  fbb.Finish(container.Finish());
  return Finished(fbb);
}

size_t FieldPosition(const Bytes& buf, const void* table, flatbuffers::voffset_t field) {
  // GetAddressOf returns null for an absent field, which would make the difference meaningless.
  // The table must also lie inside buf.
  return static_cast<size_t>(static_cast<const flatbuffers::Table*>(table)->GetAddressOf(field) -
                             buf.data());
}

size_t RawDataPosition(const Bytes& buf, const void* table, flatbuffers::voffset_t field) {
  const size_t at = FieldPosition(buf, table, field);
  // The stored offset counts from the field itself: a field at 40 holding 24 names a vector at 64.
  return at + ReadU64(buf, at);
}

}  // namespace vorn::binary::testing
