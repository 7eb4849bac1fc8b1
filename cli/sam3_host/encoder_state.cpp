// The encoder-state cache: the image encoder's state of a picture, kept by the
// caller's key, the crop box and the margin, so a picture seen before under the
// same key is not encoded again.

#include <ATen/ATen.h>

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/sam3_host/interactive_head.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace tensors = models::runtime::tensors;

// The picture at `path` as 8-bit RGB; the file's own failure, or ValueError
// when it holds no picture the decoder knows.
cv::Mat read_rgb8(const std::string& path) {
  const std::string bytes = fs::read_file(path);
  const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  const cv::Mat bgr = bytes.empty() ? cv::Mat() : cv::imdecode(encoded, cv::IMREAD_COLOR);
  if (bgr.empty()) throw ValueError("cannot identify image file " + text::repr(path));
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Columns x0 to x1 - 1 and rows y0 to y1 - 1, stopping at the picture's edges;
// ValueError when nothing of the picture is left.
cv::Mat cut(const cv::Mat& picture, const CropBox& box, const std::string& path) {
  const int x0 = std::clamp(box[0], 0, picture.cols);
  const int y0 = std::clamp(box[1], 0, picture.rows);
  const int x1 = std::clamp(box[2], 0, picture.cols);
  const int y1 = std::clamp(box[3], 0, picture.rows);
  if (x1 <= x0 || y1 <= y0) {
    throw ValueError("crop box (" + text::join({std::to_string(box[0]), std::to_string(box[1]),
                                                std::to_string(box[2]), std::to_string(box[3])},
                                               ", ") +
                     ") leaves nothing of " + text::repr(path) + " (" + std::to_string(picture.cols) + "x" +
                     std::to_string(picture.rows) + ")");
  }
  return picture(cv::Range(y0, y1), cv::Range(x0, x1));
}

// The picture as the HxWx3 8-bit tensor the processor takes (its own copy).
at::Tensor as_tensor(const cv::Mat& rgb) {
  const cv::Mat whole = rgb.isContinuous() ? rgb : rgb.clone();
  return at::from_blob(whole.data, {whole.rows, whole.cols, 3}, at::kByte).clone();
}

bool has_features(const sam3::EncoderState& state) {
  const auto found = state.more.find(std::string(INTERACTIVE_FEATURES));
  return found != state.more.end() && !found->second.empty();
}

}  // namespace

std::string SAM3Server::_state_cache_key(const std::string& cache_key, const app::frame_margin::Margin& margin,
                                         const std::optional<CropBox>& crop) {
  std::string key = cache_key;
  if (crop) {
    key += "|crop" + std::to_string((*crop)[0]) + "_" + std::to_string((*crop)[1]) + "_" +
           std::to_string((*crop)[2]) + "_" + std::to_string((*crop)[3]);
  }
  if (margin) {
    key += "|margin" + std::to_string(margin.left) + "_" + std::to_string(margin.top) + "_" +
           std::to_string(margin.right) + "_" + std::to_string(margin.bottom);
  }
  return key;
}

std::shared_ptr<sam3::EncoderState> SAM3Server::_get_encoder_state(const std::string& image_path,
                                                                   const EncoderStateOptions& options) {
  if (options.cache_key) {
    const std::string key = _state_cache_key(*options.cache_key, options.margin, options.crop);
    std::shared_ptr<sam3::EncoderState> state = caches_.encoder_state(key);
    // A plain state does not serve an interactive request; the new one replaces it.
    if (state && options.want_interactive && !has_features(*state)) state = nullptr;
    if (state) {
      debug("[ENCODER CACHE] HIT key=" + key);
      caches_.note_encoder_hit(true);
      return state;
    }
  }
  caches_.note_encoder_hit(false);
  cv::Mat picture = read_rgb8(image_path);
  if (options.crop) picture = cut(picture, *options.crop, image_path);
  if (options.margin) picture = app::frame_margin::pad(picture, options.margin);
  const std::shared_ptr<InteractiveHead> head = options.want_interactive ? _interactive_head() : nullptr;
  if (head) head->arm();
  if (!residency_.processor()) throw RuntimeError("the image processor is not set: the image mode is not resident");
  std::shared_ptr<sam3::EncoderState> state;
  {
    const tensors::Autocast autocast(outside_.device_type, at::kBFloat16);
    state = std::make_shared<sam3::EncoderState>(residency_.processor()->set_image(as_tensor(picture)));
    if (head) state->more[std::string(INTERACTIVE_FEATURES)] = head->take_features();
  }
  if (options.cache_key) {
    const std::string key = _state_cache_key(*options.cache_key, options.margin, options.crop);
    caches_.keep_encoder_state(key, state);
    debug("[ENCODER CACHE] STORED key=" + key + ", size=" + std::to_string(caches_.encoder_states()));
  }
  return state;
}

}  // namespace twk::sam3_host
