/*
 * Puts finished bytes on disk so that the target path changes only once everything has been
 * written; a plan is built fully in memory before any file is opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn_tools/model_writer.h"
#include "writer_error.h"

namespace vorn::tools {

Status WriteBytesFile(const std::vector<uint8_t>& bytes, const std::string& path,
                      std::string* error) {
  // A temporary name and a rename, so a reader never sees half a model.
  const std::string temporary = path + ".partial";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return FailWith(UNAVAILABLE, error, "cannot create ", temporary, ": ", std::strerror(errno));
  }
  size_t done = 0;
  // Continues after short writes and repeats interrupted ones. Empty input skips the loop and
  // gives an empty file.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int saved = errno;
      close(fd);
      unlink(temporary.c_str());
      return FailWith(UNAVAILABLE, error, "cannot write ", temporary, ": ", std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a write error that came late. In that case the rename is skipped, and an
  // existing file at `path` stays as it was.
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    return FailWith(UNAVAILABLE, error, "cannot write ", path, ": ", std::strerror(saved));
  }
  return OK;
}

Status WriteModelFile(const ModelPlan& plan, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  VORN_TOOLS_RETURN_IF_ERROR(BuildModel(plan, &bytes, error));
  return WriteBytesFile(bytes, path, error);
}

}  // namespace vorn::tools
