/*
 * Turns a failed stream synchronisation into a status and a readable log of the device's state.
 * SynchronizeStream asks the driver for the error type, which decides the status and which
 * diagnostics are fetched. get_module_data logs the module records, with ModuleText choosing a
 * decoder by module name; get_kernel_info logs the kernel summary and the tiles of the cores in
 * the driver's mask. Failures within these two steps do not change the status already chosen.
 */
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_device.h"
#include "backend/ra5/vorn_ra5_loader.h"
#include "vorn_buffer_check.h"
#include "vorn_check.h"
#include "vorn_env.h"
#include "vorn_log.h"

namespace vorn::binary::ra5 {

namespace {

// The decoders copy raw device words over these structs, so a changed field or added padding would
// shift every value after it. The sizes are 12, 2 and 14 words.
static_assert(sizeof(Ra5VsaDevice::LoadError::RegConflict) == 48, "load error record");
static_assert(sizeof(Ra5VsaDevice::PuError::RegConflict) == 8, "processing-unit error record");
static_assert(sizeof(Ra5VsaDevice::SramError::RegConflict) == 56, "SRAM error record");
// An array of these is handed to the driver as one flat buffer, so each element must be exactly
// one context long.
static_assert(sizeof(Ra5VsaDevice::DataDLM) == VSA_TILE_CONTEXT_SIZE, "tile context");

// Messages with more replaced bytes than this are taken for garbage.
constexpr int kMaxReplacedMessageBytes = 4;

bool WarnAsError() {
  // The environment is read at the first call; later changes to the variable have no effect in
  // this process.
  static const bool warn_as_error = GetEnvBool("VORN_ASIC_WARN_AS_ERR", "1", false);
  return warn_as_error;
}

// Shared by the synchronisation and its diagnostic steps.
const std::shared_ptr<DynamicLoader>& SyncApi() {
  static const std::shared_ptr<DynamicLoader> api = Ra5VsaApi::Global();
  return api;
}

// The record's bytes copied out: the words need not be aligned for it.
template <typename Record>
Record ReadRecord(const void* bytes) {
  Record record;
  std::memcpy(&record, bytes, sizeof(record));
  return record;
}

// Shifts the field down and masks it: for 0x00345012, first 12 and count 16 give 0x345. The count
// must stay below 32, because shifting 1u by 32 is undefined.
uint32_t Bits(uint32_t word, int first, int count) { return (word >> first) & ((1u << count) - 1); }

bool IsPrintable(char c) {
  // Where char is signed, bytes from 0x80 up would be negative, so the comparison uses the
  // unsigned value. Newlines and tabs fall outside the range too, which keeps a message on one
  // line.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7F;
}

std::string ModuleText(vsa_module_data_t record) {
  // The name may fill its whole field without a terminator, and printing or searching it would
  // then run on past the end. The record is passed by value so that this write leaves the caller's
  // copy alone.
  record.module[VSA_MODULE_NAME_SIZE - 1] = '\0';
  // len counts bytes. It is capped at the size of the array, so a wrong length cannot cause a read
  // past it, and a partial word is dropped: 10 bytes give 2 words.
  const uint32_t words =
      std::min<uint32_t>(record.len, sizeof(record.data)) / static_cast<uint32_t>(sizeof(uint32_t));
  std::ostringstream os;
  // Core and tile are printed in decimal; the switch to hex comes after them and stays in force
  // for the raw words and the decoders below.
  os << "module=" << record.module << ", core=" << record.core << ", tile=" << record.tile << "\n"
     << std::hex;
  for (uint32_t i = 0; i < words; ++i) {
    os << record.data[i] << " ";
  }
  os << "\n";
  // The first match wins, so the order matters for a name that contains more than one of these
  // strings. A decoder's result can be ignored because the raw words are already in the text, and
  // a module that matches none gets just those.
  if (std::strstr(record.module, "sram") != nullptr) {
    Ra5VsaDevice::SramError::GetErrorString(os, record.data, words);
  } else if (std::strstr(record.module, "pu") != nullptr) {
    Ra5VsaDevice::PuError::GetErrorString(os, record.data, words);
  } else if (std::strstr(record.module, "load") != nullptr) {
    Ra5VsaDevice::LoadError::GetErrorString(os, record.data, words);
  }
  return os.str();
}

void AppendTileMessage(std::ostream& os, const vsa_tile_record_t& record) {
  std::string message;
  int replaced = 0;
  // Stops at the terminator or one byte before the end of the field, so an unterminated message is
  // cut, not overrun.
  for (size_t i = 0; i < VSA_TILE_MESSAGE_SIZE - 1 && record.message[i] != '\0'; ++i) {
    const bool printable = IsPrintable(record.message[i]);
    replaced += printable ? 0 : 1;
    message.push_back(printable ? record.message[i] : ' ');
  }
  // Four replaced bytes still print the message with blanks in their place; with a fifth the whole
  // line is left out.
  if (replaced <= kMaxReplacedMessageBytes) {
    os << "    error message: " << message << "\n";
  }
}

void AppendTile(std::ostream& os, int tile, const Ra5VsaDevice::DataDLM& context) {
  os << "tile " << tile << ": error_code=" << context.error_code();
  const uint8_t* ctx = Ra5VsaDevice::DataDLM::GetCtx(context);
  // Without a usable record the line ends after the error code, and the next tile starts on a new
  // one.
  if (ctx == nullptr) {
    os << "\n";
    return;
  }
  const auto record = ReadRecord<vsa_tile_record_t>(ctx);
  os << ", staticOpIndex=" << record.static_op_index << ", dynamicOpNum=" << record.dynamic_op_num
     << ", dynamicStepNum=" << record.dynamic_step_num
     << ", dynamicCmdNum=" << record.dynamic_cmd_num
     << ", unsupportedOpNum=" << record.unsupported_op_num << "\n";
  // The message is read only when the tile counted an unsupported op.
  if (record.unsupported_op_num != 0) {
    AppendTileMessage(os, record);
  }
}

}  // namespace

bool Ra5VsaDevice::LoadError::GetErrorString(std::ostream& os, const uint32_t* data, uint32_t len) {
  VORN_CHECK_ERR(sizeof(RegConflict) < len * sizeof(uint32_t), false);
  const auto reg = ReadRecord<RegConflict>(data);
  os << "conflit : " << Bits(reg.flags, 2, 1) << "\n"
     << "src_addr: " << reg.src_addr << "\n"
     << "dst_addr: " << reg.dst_addr << "\n"
     << std::dec;
  // The shape is split over two fields. A src_shape01 of 0x00080040 has 64 in its low 17 bits and
  // 4 in the 11 bits above, so the list starts with 64, 4.
  os << "src_shape: [" << Bits(reg.src_shape01, 0, 17) << ", " << Bits(reg.src_shape01, 17, 11)
     << ", " << Bits(reg.src_shape2, 0, 12) << "]\n";
  os << "dst_shape [" << reg.dst_shape0 << ", " << Bits(reg.dst_shape12, 0, 12) << ", "
     << Bits(reg.dst_shape12, 12, 12) << "]\n";
  os << "src_stride: [" << Bits(reg.strides0, 0, 12) << ", " << Bits(reg.src_stride1, 0, 24)
     << "]\n";
  // strides0 serves both stride lists: 0x00040020 holds 32 for the source in bits 0-11 and 64 for
  // the destination from bit 12 on.
  os << "dst_stride: [" << Bits(reg.strides0, 12, 16) << ", " << reg.dst_stride1 << "] \n";
  return true;
}

bool Ra5VsaDevice::PuError::GetErrorString(std::ostream& os, const uint32_t* data, uint32_t len) {
  VORN_CHECK_ERR(sizeof(RegConflict) < len * sizeof(uint32_t), false);
  const auto reg = ReadRecord<RegConflict>(data);
  // Flags of 0x5 print 1 for size_w and tstride_w and 0 for the other two.
  os << "err_size_w = " << Bits(reg.flags, 0, 1) << "\n"
     << "err_size_h = " << Bits(reg.flags, 1, 1) << "\n"
     << "err_tstride_w = " << Bits(reg.flags, 2, 1) << "\n"
     << "err_tstride_h = " << Bits(reg.flags, 3, 1) << "\n";
  return true;
}

bool Ra5VsaDevice::SramError::GetErrorString(std::ostream& os, const uint32_t* data, uint32_t len) {
  VORN_CHECK_ERR(sizeof(RegConflict) < len * sizeof(uint32_t), false);
  const auto reg = ReadRecord<RegConflict>(data);
  for (uint32_t channel = 0; channel < 4; ++channel) {
    if (reg.rw_conflict_cnt[channel] != 0) {
      // The unary plus promotes the 8-bit counter to int; without it the stream would write the
      // byte as a character.
      os << "rw[" << channel << "]_conflict_cnt = " << +reg.rw_conflict_cnt[channel] << "\n"
         << "channel_[" << channel << "]_bank_mask = " << reg.bank_mask[channel] << "\n";
    }
  }
  // ModuleText left the stream in hex, so bank 17 appears as bank[11] and a count of 20 as 14.
  for (uint32_t bank = 0; bank < 32; ++bank) {
    if (reg.bank_conflict_cnt[bank] != 0) {
      os << "bank[" << bank << "]_conflict_cnt = " << +reg.bank_conflict_cnt[bank] << "\n";
    }
  }
  return true;
}

uint64_t Ra5VsaDevice::DataDLM::error_code() const {
  return ReadRecord<vsa_tile_context_head_t>(data).error_code;
}

const uint8_t* Ra5VsaDevice::DataDLM::GetCtx(const DataDLM& context) {
  const auto head = ReadRecord<vsa_tile_context_head_t>(context.data);
  const uint64_t offset = head.offset & VSA_TILE_OFFSET_MASK;
  const uint64_t dsize = head.dsize;
  VORN_CHECK_ERR_AS(RangeFits(offset, dsize, sizeof(data) - 1), "offset + dsize < sizeof(data)",
                    nullptr);
  // The record is read whole, whatever size the device claims for it.
  VORN_CHECK_ERR_AS(RangeFits(offset, sizeof(vsa_tile_record_t), sizeof(data)),
                    "offset + sizeof(vsa_tile_record_t) <= sizeof(data)", nullptr);
  // The pointer leads into the caller's context and is valid only while that object lives.
  return context.data + offset;
}

Status Ra5VsaDevice::SynchronizeStream(void* stream) {
  VORN_LOG_VAR(kDebug, stream);
  const std::shared_ptr<DynamicLoader>& api = SyncApi();
  if (api->_vsa_stream_synchronize(stream) == VSA_SUCCESS) {
    return Status::OK;
  }
  vsa_sync_error_info_t err_info{};
  VORN_CHECK_DRIVER(api->_vsa_stream_sync_error_info(stream, &err_info));
  switch (err_info.error_type) {
    case VSA_ERROR_TYPE_WARNING:
      VORN_LOG(kWarn) << "Kernel get warning!";
      static_cast<void>(get_module_data(err_info.num_module_data, stream));
      // By default a warning is logged and the synchronisation still counts as successful.
      return WarnAsError() ? Status::INVALID_ARGUMENT : Status::OK;
    case VSA_ERROR_TYPE_INNER_CHECK:
      VORN_LOG(kError) << "Kernel inner check error!";
      static_cast<void>(get_module_data(err_info.num_module_data, stream));
      static_cast<void>(get_kernel_info(stream));
      // The result of the yield is dropped so that the caller gets the kernel error and not a
      // later one.
      static_cast<void>(api->_vsa_stream_yield(stream));
      return Status::ERR_KERNEL;
    // The one failing type that returns without asking for module or tile data.
    case VSA_ERROR_TYPE_NEVER_SCHEDULED:
      VORN_LOG(kError) << "Kernel never schedule!";
      return Status::TIMEOUT;
    case VSA_ERROR_TYPE_LOST_EVENT:
      VORN_LOG(kAlways) << "Kernel lost eventdone!, type :" << err_info.error_type;
      break;
    // Adds no line of its own, because the shared ending below already logs a timeout. The cases
    // that break all end in ERR_FATAL.
    case VSA_ERROR_TYPE_TIMEOUT: break;
    default: VORN_LOG(kAlways) << "Unknow timeout!, type :" << err_info.error_type; break;
  }
  VORN_LOG(kAlways) << "Kernel timeout, user should reset AI Core!";
  static_cast<void>(get_module_data(err_info.num_module_data, stream));
  static_cast<void>(get_kernel_info(stream));
  return Status::ERR_FATAL;
}

Status Ra5VsaDevice::get_module_data(uint32_t count, void* stream) {
  if (count == 0) {
    return Status::OK;
  }
  const std::shared_ptr<DynamicLoader>& api = SyncApi();
  // The request carries a pointer and no length, so the buffer must have room for as many records
  // as the driver counted in its error info.
  std::vector<vsa_module_data_t> records(count);
  vsa_sync_error_request_t buffer{};
  buffer.request_type = VSA_REQUEST_MODULE_DATA;
  buffer.data.buffer = records.data();
  VORN_CHECK_DRIVER((vsa_error_t)api->_vsa_stream_sync_error_process(stream, &buffer));
  for (const vsa_module_data_t& record : records) {
    VORN_LOG(kWarn) << ModuleText(record);
  }
  return Status::OK;
}

Status Ra5VsaDevice::get_kernel_info(void* stream) {
  const std::shared_ptr<DynamicLoader>& api = SyncApi();
  // Room for every tile's context is needed, since the contexts are later indexed by tile number
  // across all cores, not just the ones in the mask.
  std::vector<DataDLM> contexts(VSA_TILE_CONTEXT_COUNT);
  {
    vsa_sync_error_request_t buffer{};
    buffer.request_type = VSA_REQUEST_KERNEL_SUMMARY;
    // A missing summary is logged and the rest goes on. The two requests after it end the function
    // when they fail, because the tile listing needs both the mask and the contexts.
    if (api->_vsa_stream_sync_error_process(stream, &buffer) != VSA_SUCCESS) {
      VORN_LOG(kError) << "vsa_stream_sync_error_process get kernel info failed!";
    } else {
      VORN_LOG(kError) << std::hex << "kernel: " << buffer.data.kernel_summary.kernel << "\n"
                       << "param num: " << buffer.data.kernel_summary.param_num << "\n"
                       << "core num : " << buffer.data.kernel_summary.core_num;
    }
  }
  uint32_t core_mask = 0;
  {
    vsa_sync_error_request_t buffer{};
    buffer.request_type = VSA_REQUEST_CORE_MASK;
    VORN_CHECK_DRIVER((vsa_error_t)api->_vsa_stream_sync_error_process(stream, &buffer));
    core_mask = buffer.data.core_mask;
  }
  {
    vsa_sync_error_request_t buffer{};
    buffer.request_type = VSA_REQUEST_TILE_CONTEXTS;
    buffer.data.buffer = contexts.data();
    VORN_CHECK_DRIVER((vsa_error_t)api->_vsa_stream_sync_error_process(stream, &buffer));
  }
  std::ostringstream os;
  os << "core mask : " << std::hex << core_mask << "\n" << std::dec;
  for (int core = 0; core < VSA_CORE_COUNT; ++core) {
    if ((core_mask & (1u << core)) == 0) {
      continue;
    }
    // Tiles are numbered through all cores: with 4 tiles per core, core 2 covers tiles 8 to 11.
    for (int tile = core * VSA_TILES_PER_CORE; tile < (core + 1) * VSA_TILES_PER_CORE; ++tile) {
      AppendTile(os, tile, contexts[tile]);
    }
  }
  VORN_LOG(kError) << os.str();
  return Status::OK;
}

}  // namespace vorn::binary::ra5
