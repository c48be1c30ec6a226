/*
 * Writes, locates and bounds-checks a byte vector with a 64-bit offset and length inside a
 * FlatBuffers file. For writing, CreateRawData must come first on an empty builder, and AddRawData
 * later stores the distance to those bytes in the table being built. For reading, a buffer must
 * first pass VerifyModelBuffer or VerifyModelsBuffer, because GetRawData follows the stored offset
 * without checking it, and GetEmbeddedModel builds on GetRawData.
 */
#include "vorn_raw_data.h"

#include <algorithm>

#include "vorn_log.h"

namespace vorn::binary {
namespace {

constexpr uint64_t kAlign = sizeof(uint64_t);
constexpr uint64_t kLengthSize = sizeof(uint64_t);
// The largest buffer the model loaders accept.
constexpr uint64_t kMaxModelSize = 0x7FFFFFFFFFFFFFFFULL;
// The generated verifier addresses at most this many bytes. Files keep
// everything reached through 32-bit offsets within them, in front of
// raw_data, so only raw_data is checked over the whole length.
constexpr size_t kMaxVerifierWindow = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

const flatbuffers::Table* AsTable(const void* table) {
  return static_cast<const flatbuffers::Table*>(table);
}

RawDataSpan ReadVerified(const void* table, flatbuffers::voffset_t field) {
  const uint8_t* location = AsTable(table)->GetAddressOf(field);
  if (location == nullptr) {
    return {};
  }
  // The offset counts from the field itself to the length word, and the bytes follow that. A field
  // at 40 holding 24 has its length at 64 and its bytes at 72.
  const uint8_t* vector = location + flatbuffers::ReadScalar<uint64_t>(location);
  return {vector + kLengthSize, flatbuffers::ReadScalar<uint64_t>(vector)};
}

// Returns false so that a caller can log the reason and fail in one statement.
bool Refuse(const char* reason) {
  VORN_LOG_TAG(kDebug, VORN) << "raw_data refused: " << reason;
  return false;
}

template <typename Root>
bool VerifyTables(const uint8_t* data, size_t size) {
  if (data == nullptr || size > kMaxModelSize) {
    return false;
  }
  flatbuffers::Verifier verifier(data, std::min(size, kMaxVerifierWindow), ModelVerifierOptions());
  // A null identifier means that no file identifier is required.
  return verifier.VerifyBuffer<Root>(nullptr);
}

}  // namespace

RawDataOffset CreateRawData(flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data,
                            uint64_t size) {
  // A builder grows from the end of the file towards its front, so what is written first ends up
  // last, behind the tables.
  if (fbb.GetSize() != 0) {
    VORN_LOG(kError) << "CreateRawData: the builder already holds " << fbb.GetSize()
                     << " bytes; raw_data must be written first";
    return {};
  }
  if (data == nullptr && size != 0) {
    VORN_LOG(kError) << "CreateRawData: no bytes for a length of " << size;
    return {};
  }
  // The builder counts its size in 32 bits and keeps it below 2 GiB.
  if (size > FLATBUFFERS_MAX_BUFFER_SIZE - 2 * kAlign) {
    VORN_LOG(kError) << "CreateRawData: " << size << " bytes do not fit a FlatBuffers builder";
    return {};
  }
  // Pads before the bytes are pushed, so that the length lands aligned and directly in front of
  // them. For 13 bytes it pads 3, the bytes reach 16 and the length 24, which is the offset
  // returned.
  fbb.PreAlign(static_cast<size_t>(size), kAlign);
  fbb.PushBytes(data, static_cast<size_t>(size));
  fbb.PushElement<uint64_t>(size);
  return {fbb.GetSize()};
}

void AddRawData(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::voffset_t field,
                RawDataOffset blob) {
  // A null offset leaves the field absent, which readers see as an empty span.
  if (blob.IsNull()) {
    return;
  }
  // The field's distance from the end once pushed is the aligned size plus
  // its own 8 bytes; the offset is the way from there forward to the vector.
  fbb.Align(kAlign);
  // With 104 bytes in the builder the field ends at 112; a vector at 24 is then stored as 112 - 24
  // = 88.
  const uint64_t field_end = uint64_t{fbb.GetSize()} + kAlign;
  if (blob.o > field_end - kAlign) {
    VORN_LOG(kError) << "AddRawData: offset " << blob.o << " is not in this builder";
    return;
  }
  // AddElement may drop a value equal to the default 0, but the check above keeps this one at 8 or
  // more.
  fbb.AddElement<uint64_t>(field, field_end - blob.o, 0);
}

// The order of the tests matters: each one makes sure that the subtraction in a later one cannot
// wrap around.
bool ResolveRawData(const uint8_t* buf, size_t size, const void* table,
                    flatbuffers::voffset_t field, RawDataSpan* out) {
  *out = {};
  const uint8_t* location = AsTable(table)->GetAddressOf(field);
  if (location == nullptr) {
    // An absent field is valid and leaves the span empty.
    return true;
  }
  const auto base = reinterpret_cast<uintptr_t>(buf);
  const auto at = reinterpret_cast<uintptr_t>(location);
  if (at < base || size < kLengthSize || at - base > size - kLengthSize) {
    return Refuse("field outside the buffer");
  }
  const uint64_t field_pos = at - base;
  if (field_pos % kAlign != 0) {
    return Refuse("field not 8-byte aligned");
  }
  const uint64_t offset = flatbuffers::ReadScalar<uint64_t>(location);
  // This bound also keeps the sum below from overflowing. An offset of 0 would make the field
  // serve as its own length.
  if (offset == 0 || offset > size - field_pos) {
    return Refuse("offset zero or past the end");
  }
  const uint64_t vector_pos = field_pos + offset;
  if (vector_pos % kAlign != 0) {
    return Refuse("length not 8-byte aligned");
  }
  if (size - vector_pos < kLengthSize) {
    return Refuse("length past the end");
  }
  const uint64_t length = flatbuffers::ReadScalar<uint64_t>(buf + vector_pos);
  // With size 100 and the length word at 64, at most 100 - 64 - 8 = 28 bytes fit.
  if (length > size - vector_pos - kLengthSize) {
    return Refuse("bytes past the end");
  }
  *out = {buf + vector_pos + kLengthSize, length};
  return true;
}

RawDataSpan GetRawData(const Model& model) { return ReadVerified(&model, Model::VT_RAW_DATA); }

RawDataSpan GetRawData(const Models& models) { return ReadVerified(&models, Models::VT_RAW_DATA); }

flatbuffers::Verifier::Options ModelVerifierOptions() {
  flatbuffers::Verifier::Options options;
  // Nesting beyond this depth or more tables than the next limit fails verification, which bounds
  // its recursion and work.
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  options.check_nested_flatbuffers = true;
  return options;
}

bool VerifyModelBuffer(const uint8_t* data, size_t size) {
  if (!VerifyTables<Model>(data, size)) {
    return false;
  }
  RawDataSpan raw;
  // The root may be read only because VerifyTables has passed.
  return ResolveRawData(data, size, GetModel(data), Model::VT_RAW_DATA, &raw);
}

bool VerifyModelsBuffer(const uint8_t* data, size_t size) {
  if (!VerifyTables<Models>(data, size)) {
    return false;
  }
  const Models* models = GetModels(data);
  RawDataSpan raw;
  if (!ResolveRawData(data, size, models, Models::VT_RAW_DATA, &raw)) {
    return false;
  }
  // A file without the entry vector is valid and holds no embedded models.
  const uint64_t count = models->models() ? models->models()->size() : 0;
  for (uint64_t i = 0; i < count; ++i) {
    RawDataSpan embedded;
    if (!GetEmbeddedModel(*models, i, &embedded)) {
      VORN_LOG_TAG(kDebug, VORN) << "embedded model " << i << " lies outside raw_data";
      return false;
    }
  }
  return true;
}

bool GetEmbeddedModel(const Models& models, uint64_t index, RawDataSpan* out) {
  const auto* entries = models.models();
  if (entries == nullptr || index >= entries->size()) {
    return false;
  }
  const DataHeader* entry = entries->Get(static_cast<flatbuffers::uoffset_t>(index));
  const RawDataSpan raw = GetRawData(models);
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With 100 raw bytes and offset 60, sizes up to 40 pass.
  if (entry == nullptr || entry->offset() > raw.size ||
      entry->size() > raw.size - entry->offset()) {
    return false;
  }
  *out = {raw.data + entry->offset(), entry->size()};
  return true;
}

}  // namespace vorn::binary
