// The replacing move of a pass's output into place.

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"

namespace twk::inpaint_jobs::detail {

void move_replace(const stdfs::path& src, const stdfs::path& dst) {
  std::error_code error;
  if (stdfs::exists(stdfs::symlink_status(dst, error)) && ::unlink(dst.c_str()) != 0) {
    raise_os_error(errno, dst);
  }
  if (std::rename(src.c_str(), dst.c_str()) == 0) return;
  if (errno != EXDEV) raise_os_error(errno, src, dst);
  // Another file system: copy the file or the whole tree, then drop the source.
  stdfs::copy(src, dst, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  stdfs::remove_all(src);
}

}  // namespace twk::inpaint_jobs::detail
