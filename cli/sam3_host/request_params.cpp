/*
 * Checks request values before work is spent on them, and prints and creates paths. Failed checks
 * are thrown as typed errors whose text names the parameter or key. check_threshold() and
 * reaches() share refuse_comparison(), so a threshold of the wrong type gives the same message
 * whether caught early or at the comparison.
 */
#include "cli/sam3_host/request_params.hpp"

#include <ATen/core/Tensor.h>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {

namespace stdfs = std::filesystem;

void check_mask_output_path(const stdfs::path& path, std::string_view key) {
  if (!cv::haveImageWriter(path.string())) {
    throw ValueError(std::string(key) + " must end in a picture extension such as .png, got " +
                     text::repr(path.string()));
  }
}

const at::Tensor& output(const std::map<std::string, at::Tensor>& out, std::string_view key) {
  const auto found = out.find(std::string(key));
  if (found == out.end()) throw KeyError(key);
  return found->second;
}

namespace {

[[noreturn]] void refuse_comparison(const Json& threshold) {
  const std::string type = threshold.is_string() ? "str" : threshold.is_null() ? "NoneType"
                           : threshold.is_array() ? "list" : "dict";
  throw TypeError("threshold: '>=' not supported between instances of 'float' and '" + type + "'");
}

}  // namespace

bool reaches(double score, const Json& threshold) {
  // A boolean counts as a number here, so true asks for a score of 1.0.
  if (threshold.is_number() || threshold.is_boolean()) return score >= values::to_float(threshold);
  refuse_comparison(threshold);
}

void check_threshold(const Json& threshold) {
  if (threshold.is_number() || threshold.is_boolean()) {
    options::number_in(threshold, "threshold", PROBABILITY);
  } else if (!threshold.is_null()) {
    refuse_comparison(threshold);
  }
}

std::string path_text(const stdfs::path& path) {
  stdfs::path out;
  for (const stdfs::path& part : path) {
    // A trailing separator shows up as an empty part, so "a//./b/" becomes "a/b"; if nothing is
    // left the result is ".".
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out.empty() ? "." : out.string();
}

void make_parent(const stdfs::path& folder) {
  // A bare file name has an empty parent, and there is nothing to make.
  if (folder.empty()) return;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("cannot create the folder " + text::repr(folder.string()) + ": " + ec.message(), ec);
}

}  // namespace twk::sam3_host
