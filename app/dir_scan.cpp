#include "app/dir_scan.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace twk::app::dir_scan {

int count_frames(const std::filesystem::path& folder, std::span<const std::string_view> exts) {
  int count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!std::filesystem::is_regular_file(it->path(), status_ec)) continue;
    const std::string ext = text::lower(it->path().extension().string());
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) ++count;
  }
  return ec ? 0 : count;
}

}  // namespace twk::app::dir_scan
