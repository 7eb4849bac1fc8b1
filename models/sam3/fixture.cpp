// Checkpoints of the stand-in models, made by the project itself for tests and
// benchmarks.

#include <ATen/ATen.h>

#include <random>

#include "core/errors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

namespace tensors = runtime::tensors;

// Parameter values play no part here. The order of the names as the model lists them decides which
// keys count as the last ones.
std::vector<std::string> parameter_names(const nn::Module& model) {
  std::vector<std::string> names;
  for (const auto& [name, tensor] : model.named_parameters()) names.push_back(name);
  return names;
}

// Takes the tail of the list in its given order: with names a, b, c and a count of 2 it returns b,
// c. A count of 0 gives an empty list and a count equal to the size gives every name.
std::vector<std::string> last(const std::vector<std::string>& names, std::int64_t count,
                              std::string_view what) {
  // Without this check the iterator below would step outside the vector.
  if (count < 0 || static_cast<std::size_t>(count) > names.size()) {
    throw ValueError("cannot leave out " + std::to_string(count) + " " + std::string(what) +
                     " keys: the model has " + std::to_string(names.size()));
  }
  return {names.end() - count, names.end()};
}

// The model's entries with values drawn in name order, without those left out.
void add_entries(const nn::Module& model, const std::vector<std::string>& dropped,
                 std::mt19937_64& draws, std::map<std::string, at::Tensor>& out) {
  // The distribution is new in each call, while the generator is the caller's and moves on from
  // one model to the next.
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (const auto& [name, tensor] : model.named_parameters()) {
    at::Tensor values = at::empty(tensor.sizes(), at::kFloat);
    float* data = values.data_ptr<float>();
    // Drawing happens before the check for dropped names, so leaving keys out does not shift the
    // values of the keys that stay.
    for (std::int64_t i = 0; i < values.numel(); ++i) data[i] = noise(draws);
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) out[name] = values;
  }
  // Buffers keep the values the model was built with and are not subject to the dropped list.
  for (const auto& [name, tensor] : model.named_buffers()) out[name] = tensor.clone();
}

}  // namespace

FixtureReport write_checkpoint(const std::filesystem::path& path, const FixtureOptions& options) {
  const Sam3ImageModel image(options.config);
  const Sam3VideoModel video(options.config);
  // Both counts are checked before anything is drawn or saved, so a ValueError leaves no file
  // written here.
  FixtureReport report{
      .dropped_image_keys = last(parameter_names(image), options.drop_image_keys, "image"),
      .dropped_video_keys = last(parameter_names(video), options.drop_video_keys, "video")};
  std::mt19937_64 draws(options.seed);
  std::map<std::string, at::Tensor> entries;
  // The order of these two calls matters: they share one generator, and a name found in both
  // models ends up with the video model's tensor.
  add_entries(image, report.dropped_image_keys, draws, entries);
  add_entries(video, report.dropped_video_keys, draws, entries);
  tensors::save_file(entries, path,
                     {{"format", "twk-sam3-standin"},
                      {"sam3_config", json::dumps(options.config.to_json())}});
  return report;
}

}  // namespace twk::models::sam3
