/*
 * Makes a folder-friendly name in one pass over the bytes, then strips leading dots.
 */
#include "app/engines/sam3_tracker/sequence_name.hpp"

namespace twk::app::engines::sam3_tracker::sequence_name {
namespace {

// Explicit ASCII ranges, so the locale has no say in what is kept.
bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string safe_sequence_name(std::string_view name) {
  std::string safe;
  for (const char c : name) {
    if (kept(c)) {
      safe.push_back(c);
    } else if (!continuation_byte(c)) {
      safe.push_back('_');
    }
  }
  const std::size_t first = safe.find_first_not_of('.');
  // With no character other than dots, everything is erased and "clip" results.
  safe.erase(0, first == std::string::npos ? safe.size() : first);
  return safe.empty() ? "clip" : safe;
}

}  // namespace twk::app::engines::sam3_tracker::sequence_name
