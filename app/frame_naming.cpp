/*
 * Reads the frame number from a file name by dropping the folder, then the last extension, then
 * scanning digits back from the end.
 */
#include "app/frame_naming.hpp"

#include <charconv>

namespace twk::app::frame_naming {

std::optional<long long> parse_disk_number(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  const std::size_t first = name.find_first_not_of('.');
  const std::size_t dot = name.rfind('.');
  // A dot starts an extension only after some non-dot character: .1001 keeps its digits and gives
  // 1001, plate.1001 loses them and gives none.
  if (first != std::string_view::npos && dot != std::string_view::npos && dot > first) {
    name = name.substr(0, dot);
  }
  std::size_t begin = name.size();
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  if (begin == name.size()) return std::nullopt;
  long long number = 0;
  const auto [end, ec] = std::from_chars(name.data() + begin, name.data() + name.size(), number);
  // A number too large for long long gives none.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

std::optional<long long> parse_array_index(std::string_view name, long long start_frame) {
  const std::optional<long long> disk = parse_disk_number(name);
  if (!disk) return std::nullopt;
  return to_array_index(*disk, start_frame);
}

}  // namespace twk::app::frame_naming
