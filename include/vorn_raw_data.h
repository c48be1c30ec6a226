#pragma once

// The raw_data byte vector of a model (`Model::raw_data`) and of a container
// (`Models::raw_data`): bulk bytes reached through a 64-bit offset, and the
// verification of whole model and container buffers.
//
// Layout, the same as a 64-bit-offset byte vector of FlatBuffers:
//
//   table field   uint64 o, 8-byte aligned: the distance in bytes from the
//                 field's own first byte forward to the vector; 0 never
//                 occurs in a present field
//   vector        uint64 n at field + o, 8-byte aligned in the buffer, then
//                 the n data bytes, then padding up to the next 8-byte boundary
//
// The vector is written before anything else, so it lies at the end of the
// buffer, past every table, vector and string reached through 32-bit offsets;
// those stay within the first 2 GiB however large the bytes are. The generated
// code sees the field as a plain uint64 (its accessor returns o), which is why
// the bytes are reached through the functions here only.
//
// Offsets inside the buffer and alignment are counted from the buffer's first
// byte, as the generated verifier counts them; the loaders additionally
// require the buffer itself to be 8-byte aligned.

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>

#include "vorn_container_generated.h"
#include "vorn_model_generated.h"

namespace vorn::binary {

// The data bytes of a raw_data vector; {nullptr, 0} when the field is absent.
struct RawDataSpan {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// A written raw_data vector: its distance from the end of the builder's
// buffer, as FlatBuffers offsets are held while building. 0 is none.
struct RawDataOffset {
  uint64_t o = 0;
  bool IsNull() const { return o == 0; }
};

// Appends the vector (length prefix, `size` bytes, padding) to `fbb`. The
// builder must be empty: anything written before would lie past the vector.
// Returns a null offset, and logs why, when it is not.
RawDataOffset CreateRawData(flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data,
                            uint64_t size);

// Adds the 64-bit offset field `field` of the table being built, pointing at
// `blob`. Call it between the table's start and end like any add_ function;
// a null `blob` leaves the field absent.
void AddRawData(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::voffset_t field,
                RawDataOffset blob);
inline void AddRawData(ModelBuilder& builder, RawDataOffset blob) {
  AddRawData(builder.fbb_, Model::VT_RAW_DATA, blob);
}
inline void AddRawData(ModelsBuilder& builder, RawDataOffset blob) {
  AddRawData(builder.fbb_, Models::VT_RAW_DATA, blob);
}

// Checks and resolves the 64-bit offset field `field` of `table` (a table
// inside buf[0, size) whose own verification passed): the offset neither
// zero nor past the buffer, the length prefix 8-byte aligned and inside the
// buffer, and all n bytes inside it, with no arithmetic that can wrap. An
// absent field gives true and an empty span.
bool ResolveRawData(const uint8_t* buf, size_t size, const void* table,
                    flatbuffers::voffset_t field, RawDataSpan* out);

// The bytes of a buffer that verified with the functions below; no checks.
RawDataSpan GetRawData(const Model& model);
RawDataSpan GetRawData(const Models& models);

// The verifier settings of model files: depth 64, 1,000,000 tables, aligned
// data, nested buffers checked.
flatbuffers::Verifier::Options ModelVerifierOptions();

// A whole single-device model (`Model` root, no identifier): the generated
// verifier, then raw_data. False for a null pointer or a buffer larger than
// 0x7FFFFFFFFFFFFFFF bytes.
bool VerifyModelBuffer(const uint8_t* data, size_t size);

// A whole multi-device container (`Models` root, no identifier): the generated
// verifier, raw_data, and every entry of `models` naming a range inside
// raw_data. The embedded models themselves are not verified here.
bool VerifyModelsBuffer(const uint8_t* data, size_t size);

// The bytes of embedded model `index` of a verified container: `size` bytes
// from `offset` past the first data byte of raw_data. False when there is no
// such entry or the range does not lie inside raw_data.
bool GetEmbeddedModel(const Models& models, uint64_t index, RawDataSpan* out);

}  // namespace vorn::binary
