#pragma once

// Where the driver libraries of both chip families are looked for.

#include <string>
#include <vector>

namespace vorn::binary {

// "PELTO_SDK_PATH", "PATH", "VORN_RUNTIME_PATH", ".": the search entries, in
// the order they are tried.
std::vector<std::string> GetLibrarySearchEnvs();

// The first existing `dir/sub_dir/lib_name`, trying the directories of every
// entry of `envs` in order and within each directory every `sub_dirs` entry in
// order; empty when none exists. A set entry is a ":"-separated list whose
// empty pieces are skipped; an unset entry stands for the directory of that
// name when one exists. The environment is read at every call. A file-system
// error other than a missing path throws std::filesystem::filesystem_error.
std::string FindLibrary(const std::vector<std::string>& sub_dirs, const std::string& lib_name,
                        const std::vector<std::string>& envs);

}  // namespace vorn::binary
