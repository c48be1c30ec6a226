/*
 * Writes raw bytes to files for debugging, switched on by an environment variable that is read
 * once, when the single instance is made. DumpBuffer numbers the name and brings device memory to
 * the host, then passes the bytes to DumpToFile, which flattens the name and writes the file.
 * Problems with a single dump are logged or passed over, so that dumping does not stop the caller.
 */
#include "vorn_dump.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vorn_log.h"

namespace vorn {

namespace {

void RemoveStaleFile(const std::string& path) {
  // Opening the file serves as the existence test; it is closed again before the removal.
  std::ifstream probe(path, std::ios::binary);
  if (!probe.is_open()) {
    return;
  }
  probe.close();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string DumpFileName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == '\0') {
      c = '_';
    }
  }
  // Separators are already gone, so "a/../b" arrives as "a_.._b" and leaves as "a____b". A lone
  // dot stays: "..." becomes "__.".
  for (size_t pos = safe.find(".."); pos != std::string::npos; pos = safe.find("..", pos)) {
    safe[pos] = '_';
    safe[pos + 1] = '_';
  }
  return safe;
}

DumpConfig::DumpConfig() {
  const char* directory = std::getenv("DUMP_KERNEL_PATH");
  if (directory == nullptr) {
    return;
  }
  enabled_ = true;
  directory_ = directory;
  dump_constants_ = std::getenv("DUMP_CONSTANT") != nullptr;
  if (!std::filesystem::exists(directory_)) {
    // Creates the last path component only; a missing parent makes this throw.
    std::filesystem::create_directory(directory_);
  }
  params_txt_path_ = directory_ + "/params.txt";
  params_bin_path_ = directory_ + "/params.bin";
  RemoveStaleFile(params_txt_path_);
  RemoveStaleFile(params_bin_path_);
}

DumpConfig& DumpConfig::Instance() {
  static DumpConfig config;
  return config;
}

void DumpConfig::DumpToFile(const std::string& name, const void* data, uint64_t size) {
  if (!enabled_) {
    return;
  }
  const std::string file_name = DumpFileName(name);
  if (file_name != name) {
    VORN_LOG(kWarn) << "Dump file name " << name << " kept inside the dump directory as "
                    << file_name;
  }
  if (data == nullptr && size != 0) {
    VORN_LOG(kWarn) << "Dump of " << file_name << " skipped: no data";
    return;
  }
  std::ofstream out(directory_ + "/" + file_name + ".bin", std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return;
  }
  if (size != 0) {
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
}

void DumpConfig::DumpBuffer(const Buffer& buffer, const std::string& name) {
  if (!enabled_) {
    return;
  }
  // The number is taken before the outcome is known, so a skipped dump leaves a gap in the
  // sequence.
  const uint64_t n = file_counter_.fetch_add(1);
  const std::string file_name = name + std::to_string(n);
  if (buffer.Device() == Device::CPU || buffer.Size() == 0) {
    DumpToFile(file_name, buffer.Size() == 0 ? nullptr : buffer.Data(), buffer.Size());
    return;
  }
  // A device address cannot be read on the host: stage the bytes first.
  std::vector<uint8_t> staged(buffer.Size());
  Buffer source = buffer;
  if (source.CopyToHost(staged.data(), staged.size(), 0) != Status::OK) {
    VORN_LOG(kWarn) << "Dump of " << file_name << " skipped: the buffer could not be read";
    return;
  }
  DumpToFile(file_name, staged.data(), staged.size());
}

}  // namespace vorn
