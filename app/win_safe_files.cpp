#include "app/win_safe_files.hpp"

namespace twk::app::win_safe_files {

bool is_trash_name(std::string_view name) {
  return name.size() > TRASH_PREFIX.size() && name.substr(0, TRASH_PREFIX.size()) == TRASH_PREFIX;
}

}  // namespace twk::app::win_safe_files
