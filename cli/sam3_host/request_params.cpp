#include "cli/sam3_host/request_params.hpp"

#include <ATen/core/Tensor.h>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {

namespace stdfs = std::filesystem;

const std::string& required_path(const Json& params, std::string_view key) {
  // A null is a value given, and refused as one: it names no place either.
  const auto found = params.find(key);
  if (found == params.end()) throw KeyError(key);
  return values::path_param(*found, key);
}

std::optional<std::string> optional_path(const Json& params, std::string_view key) {
  const Json* value = json::find(params, key);
  if (value == nullptr || !values::truthy(*value)) return std::nullopt;
  return values::path_param(*value, key);
}

namespace {

// The writer OpenCV picks by the extension; none for a path without one.
const std::string& with_picture_extension(const std::string& path, std::string_view key) {
  if (!cv::haveImageWriter(path)) {
    throw ValueError(std::string(key) + " must end in a picture extension such as .png, got " + text::repr(path));
  }
  return path;
}

}  // namespace

const std::string& mask_output_path(const Json& params, std::string_view key) {
  return with_picture_extension(required_path(params, key), key);
}

std::optional<std::string> optional_mask_output_path(const Json& params, std::string_view key) {
  std::optional<std::string> path = optional_path(params, key);
  if (path) with_picture_extension(*path, key);
  return path;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : values::str(value); }

const at::Tensor& output(const std::map<std::string, at::Tensor>& out, std::string_view key) {
  const auto found = out.find(std::string(key));
  if (found == out.end()) throw KeyError(key);
  return found->second;
}

bool reaches(double score, const Json& threshold) {
  if (threshold.is_number() || threshold.is_boolean()) return score >= values::to_float(threshold);
  const std::string type = threshold.is_string() ? "str" : threshold.is_null() ? "NoneType"
                           : threshold.is_array() ? "list" : "dict";
  throw TypeError("'>=' not supported between instances of 'float' and '" + type + "'");
}

std::string path_text(const stdfs::path& path) {
  stdfs::path out;
  for (const stdfs::path& part : path) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out.empty() ? "." : out.string();
}

void make_parent(const stdfs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("cannot create the folder " + text::repr(folder.string()) + ": " + ec.message(), ec);
}

}  // namespace twk::sam3_host
