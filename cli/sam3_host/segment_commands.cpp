// segment_frame and segment_frame_multi: one picture segmented from a phrase,
// written as one union mask or one mask per detection.

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>

#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/names.hpp"
#include "app/twk_text.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace stdfs = std::filesystem;

// Drops leading axes by taking index 0 of each until only height and width are left: {1, 1, 6, 8}
// becomes {6, 8}. A mask that already has two axes comes back as it is.
at::Tensor without_first_axes(at::Tensor mask) {
  while (mask.dim() > 2) mask = mask.select(0, 0);
  return mask;
}

// Keeps the encoder state beside the outputs, since segment_frame takes the picture's size from it
// when no detection counts.
struct PhraseAnswer {
  models::nn::TensorMap out;
  std::shared_ptr<models::sam3::EncoderState> state;
};

// The image mode made resident, the progress message, the picture's encoder
// state under `cache_key`, the threshold handed over, then the phrase.
PhraseAnswer prompt_phrase(SAM3Server& server, const Json& req_id, const std::string& image_path,
                           const std::string& cache_key, const std::string& prompt, const Json& threshold) {
  server.residency().ensure_model("image_text");
  server._respond(protocol::progress(req_id, 0, 1, app::twk_text::tr("Segmenting...")));
  PhraseAnswer answer;
  answer.state = server._get_encoder_state(image_path, {.cache_key = cache_key});
  // Has to come before the prompt, which runs on the processor this call changes. A value it
  // cannot use is logged, not thrown; the handlers run check_threshold before they get here.
  server._apply_confidence_threshold(threshold);
  // Autocast lasts until the end of this scope, so it covers the prompt but not the encoder call
  // above. The handlers turn the outputs they use back into full floats on the CPU.
  const models::runtime::tensors::Autocast autocast(server.device_type(), at::kBFloat16);
  answer.out = server.residency().processor()->set_text_prompt(*answer.state, prompt);
  return answer;
}

}  // namespace

// Writes to the processor only when the value moves by more than 1e-09, so a repeated threshold is
// neither rewritten nor logged. An unset threshold is compared as -1.0, which differs from every
// value from 0 to 1. With no processor loaded nothing happens, and a value that will not convert
// is logged while the old one stays.
void SAM3Server::_apply_confidence_threshold(const Json& threshold) {
  if (!residency_.processor()) return;
  try {
    const double old_value = residency_.processor()->confidence_threshold.value_or(-1.0);
    const double new_value = values::to_float(threshold);
    if (std::fabs(old_value - new_value) > 1e-09) {
      residency_.processor()->confidence_threshold = new_value;
      debug("confidence threshold: " + values::str(Json(old_value)) + " -> " + values::str(Json(new_value)));
    }
  } catch (const std::exception& e) {
    debug(std::string("could not set the confidence threshold: ") + e.what());
  }
}

void SAM3Server::handle_segment_frame(const Json& req_id, const SegmentRequest& req) {
  // The numbers and the output path are checked before prompt_phrase, so a bad request fails
  // before the progress message and before any model is loaded.
  check_threshold(req.threshold);
  const double mask_threshold = values::to_float(req.mask_threshold);
  check_mask_output_path(req.output_path, "output_path");
  const std::string image_path = req.image_path.string();
  const std::string output_path = req.output_path.string();
  const Json& threshold = req.threshold;
  // The prefix keeps this state apart from the one segment_frame_multi stores under "mt:" for the
  // same picture.
  const PhraseAnswer answer = prompt_phrase(*this, req_id, image_path, "sf:" + image_path, req.prompt, threshold);
  const models::nn::TensorMap& out = answer.out;
  const at::Tensor masks = output(out, "masks").to(at::kFloat).cpu();
  const at::Tensor scores = output(out, "scores").to(at::kFloat).cpu().reshape({-1});
  long long found = 0;
  at::Tensor result;
  if (masks.dim() > 0 && masks.size(0) > 0) {
    std::vector<std::int64_t> counted;
    // Scores of 0.9, 0.2 and 0.87654 against a threshold of 0.5 leave the indices 0 and 2, and
    // only those masks enter the union.
    for (std::int64_t i = 0; i < scores.size(0); ++i) {
      if (reaches(scores[i].item<double>(), threshold)) counted.push_back(i);
    }
    if (!counted.empty()) {
      const at::Tensor stack = mask_stack(masks.index_select(0, at::tensor(counted, at::kLong)));
      // The union is the largest value at each pixel, so the cut at mask_threshold happens once,
      // when the joined mask is saved. A single mask needs no joining.
      result = without_first_axes(counted.size() > 1 ? std::get<0>(stack.max(0)) : stack[0]);
      found = static_cast<long long>(counted.size());
    }
  }
  // Still undefined both when the model returned no masks and when none reached the threshold.
  // Either way a blank mask is written and masks_found is 0.
  if (!result.defined()) {
    // The encoded size is the picture's: no crop and no margin here.
    result = at::zeros({answer.state->original_height, answer.state->original_width}, at::kFloat);
  }
  make_parent(stdfs::path(output_path).parent_path());
  save_binary_mask(result, output_path, mask_threshold);
  _respond(protocol::response(req_id, true, {{"mask_path", output_path}, {"masks_found", found}}));
}

void SAM3Server::handle_segment_frame_multi(const Json& req_id, const SegmentMultiRequest& req) {
  check_threshold(req.threshold);
  const double mask_threshold = values::to_float(req.mask_threshold);
  const long long frame_index = values::to_int(req.frame_index);
  const std::string image_path = req.image_path.string();
  const stdfs::path& output_dir = req.output_dir;
  const Json& threshold = req.threshold;
  const PhraseAnswer answer = prompt_phrase(*this, req_id, image_path, "mt:" + image_path, req.prompt, threshold);
  const models::nn::TensorMap& out = answer.out;
  const at::Tensor masks = output(out, "masks").to(at::kFloat).cpu();
  const at::Tensor scores = output(out, "scores").to(at::kFloat).cpu().reshape({-1});
  const auto boxes_entry = out.find("boxes");
  // Boxes are optional: without them each object answers a null bbox, while masks and scores are
  // required outputs.
  const std::optional<at::Tensor> boxes =
      boxes_entry == out.end() ? std::nullopt : std::optional(boxes_entry->second.to(at::kDouble).cpu());
  // Made before the loop, so the folder exists even when no detection counts.
  make_parent(output_dir);
  Json objects = Json::array();
  const std::int64_t count = masks.dim() > 0 ? masks.size(0) : 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const double score = scores[i].item<double>();
    // A skipped detection still uses up its index: if 0 and 2 pass, the objects carry obj_id 0 and
    // 2, and their file names match.
    if (!reaches(score, threshold)) continue;
    const std::string name =
        app::names::name("obj", i, {.frame = frame_index, .ext = "png"});
    const std::string path = path_text(output_dir / name);
    save_binary_mask(without_first_axes(masks[i]), path, mask_threshold);
    Json bbox = nullptr;
    if (boxes) {
      bbox = Json::array();
      const at::Tensor row = (*boxes)[i].reshape({-1});
      for (std::int64_t k = 0; k < row.size(0); ++k) bbox.push_back(row[k].item<double>());
    }
    // The score is rounded to four places only for the answer, 0.87654 to 0.8765; the threshold
    // test above used the full value.
    objects.push_back({{"obj_id", i},
                       {"score", values::round_half_even(score, 4)},
                       {"mask_path", path},
                       {"bbox", std::move(bbox)}});
  }
  _respond(protocol::response(req_id, true, {{"objects", std::move(objects)}}));
}

}  // namespace twk::sam3_host
