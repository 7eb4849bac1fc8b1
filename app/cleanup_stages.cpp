/*
 * Recognises stage lines by searching them, whatever their letter case, for either of two phrases
 * per stage.
 */
#include "app/cleanup_stages.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace twk::app::cleanup_stages {
namespace {

// `word` must be lower case, because only the line is lowered.
bool mentions(std::string_view line, std::string_view word) {
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(word) != std::string::npos;
}

}  // namespace

bool is_denoising(std::string_view line) {
  // The cut-off "denois" matches both "denoise" and "Denoising".
  return mentions(line, "encoding latent") || mentions(line, "denois");
}

bool is_decoding(std::string_view line) {
  return mentions(line, "saving output") || mentions(line, "decod");
}

}  // namespace twk::app::cleanup_stages
