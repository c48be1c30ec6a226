/*
 * Turns search entries into candidate directories, then probes every directory and sub-directory
 * pair until the library exists on disk. Nothing is loaded or cached here; the caller gets a path,
 * or an empty string after an error is logged.
 */
#include "backend/vorn_library_search.h"

#include <cstdlib>
#include <filesystem>

#include "vorn_log.h"

namespace vorn::binary {

namespace {

constexpr char kListSeparator = ':';

// The loop also visits the end of the string: for "/a::/b" it keeps [0,2), drops the empty piece
// at 3, keeps [4,6) and stops when start becomes 7.
void AppendPieces(const std::string& list, std::vector<std::string>& dirs) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(kListSeparator, start);
    if (end == std::string::npos) {
      end = list.size();
    }
    if (end > start) {
      dirs.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
}

std::vector<std::string> CandidateDirs(const std::vector<std::string>& envs) {
  std::vector<std::string> dirs;
  for (const std::string& entry : envs) {
    const char* value = std::getenv(entry.c_str());
    if (value != nullptr) {
      // A variable that is set but empty adds no directory, and the entry is then not tried as a
      // directory name.
      AppendPieces(value, dirs);
    } else if (std::filesystem::exists(entry)) {
      dirs.push_back(entry);
    }
  }
  return dirs;
}

}  // namespace

std::vector<std::string> GetLibrarySearchEnvs() {
  static const std::vector<std::string> envs = {"PELTO_SDK_PATH", "PATH", "VORN_RUNTIME_PATH", "."};
  return envs;
}

std::string FindLibrary(const std::vector<std::string>& sub_dirs, const std::string& lib_name,
                        const std::vector<std::string>& envs) {
  for (const std::string& dir : CandidateDirs(envs)) {
    for (const std::string& sub_dir : sub_dirs) {
      const std::string path = (std::filesystem::path(dir) / sub_dir / lib_name).string();
      VORN_LOG_TAG(kInfo, Load) << "try to find " << lib_name << " from " << path;
      if (std::filesystem::exists(path)) {
        VORN_LOG_TAG(kInfo, Load) << "found lib " << path;
        return path;
      }
    }
  }
  VORN_LOG(kError) << "Could not found lib " << lib_name;
  return std::string();
}

}  // namespace vorn::binary
