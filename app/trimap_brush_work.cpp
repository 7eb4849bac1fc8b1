#include "app/trimap_brush_work.hpp"

#include <filesystem>
#include <system_error>

#include "app/errors.hpp"

namespace twk::app::trimap_brush_work {

void check_request(const std::optional<std::string>& cancel_file) {
  if (!cancel_file || cancel_file->empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(*cancel_file, ec)) throw JobCancelledError("Job cancelled");
}

}  // namespace twk::app::trimap_brush_work
