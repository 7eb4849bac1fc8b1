// The interactive answer from pins and a rectangle, decoded one detail level
// at a time, and the pin edit of a phrase's mask.

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {
namespace {

// The labels as the head module reads them: 1 a plus pin, 0 any other.
std::vector<int> head_labels(const std::vector<long long>& labels) {
  std::vector<int> out;
  for (const long long label : labels) out.push_back(label == 1 ? 1 : 0);
  return out;
}

// Pins and labels are paired by position up to the shorter list, and with plus false every label
// other than 1 counts as a minus pin.
std::vector<Pin> plus_of(const std::vector<Pin>& pins, const std::vector<long long>& labels, bool plus) {
  std::vector<Pin> out;
  for (std::size_t i = 0; i < std::min(pins.size(), labels.size()); ++i) {
    if ((labels[i] == 1) == plus) out.push_back(pins[i]);
  }
  return out;
}

Json flags_json(const std::vector<bool>& flags) {
  Json out = Json::array();
  for (const bool flag : flags) out.push_back(flag);
  return out;
}

// The answer of nothing: an all-zero plate mask, no instance, the notice.
Answer nothing(const ToPlate& to_plate, int w, int h, std::string_view notice) {
  // An empty picture is laid on the plate only to learn the plate's shape, which the prompt does
  // not carry as numbers.
  const at::Tensor shape = to_plate(at::zeros({h, w}, at::kBool));
  return {at::zeros(shape.sizes(), at::kFloat), {}, std::string(notice)};
}

// The mask and its one instance, numbered 0, are the same tensor, so changing one in place would
// change the other.
Answer single(const at::Tensor& plate, double score) {
  const at::Tensor out = plate.to(at::kFloat);
  return {out, {{0, score, out}}, std::nullopt};
}

void need_head(const std::shared_ptr<models::sam3::InteractiveHead>& head, const models::nn::TensorMap* features) {
  if (!head || features == nullptr) throw RuntimeError(std::string(NO_HEAD_ERROR));
}

}  // namespace

Answer _interactive_answer(const HeadModules& modules, const InteractivePrompt& prompt) {
  std::vector<int> levels = prompt.point_levels.value_or(std::vector<int>{});
  while (levels.size() < prompt.points.size()) levels.push_back(prompt.detail_level);
  const int box_level = prompt.box_level.value_or(prompt.detail_level);
  // Only plus pins and the rectangle ask for a level. Plus pins at 1 and 3 with the rectangle at 1
  // give the set {1, 3}, so two pieces; a minus pin's own level is ignored.
  std::set<int> wanted;
  for (std::size_t i = 0; i < std::min(prompt.points.size(), prompt.labels.size()); ++i) {
    if (prompt.labels[i] == 1) wanted.insert(levels[i]);
  }
  if (prompt.box) wanted.insert(box_level);
  // One level needs no joining, so the whole prompt is decoded at once. With minus pins alone the
  // set is empty and the prompt's own detail level is used.
  if (wanted.size() <= 1) {
    InteractivePrompt one = prompt;
    one.detail_level = wanted.empty() ? prompt.detail_level : *wanted.begin();
    return _interactive_piece(modules, one);
  }
  at::Tensor joined;
  std::vector<std::string> notices;
  double best = 0.0;
  for (const int level : wanted) {
    // The copy keeps the rectangle and the mask context, so each piece is decoded with them; only
    // the pins are chosen anew.
    InteractivePrompt piece = prompt;
    piece.points.clear();
    piece.labels.clear();
    piece.plate_points.clear();
    piece.detail_level = level;
    for (std::size_t i = 0; i < std::min(prompt.points.size(), prompt.labels.size()); ++i) {
      // Minus pins go into every piece. Since the pieces are joined by union, a spot refused in
      // one piece could otherwise come back through another.
      if (prompt.labels[i] == 1 && levels[i] != level) continue;
      piece.points.push_back(prompt.points[i]);
      piece.labels.push_back(prompt.labels[i]);
      // Plate pins are filtered together with the labels, because _interactive_piece pairs the two
      // by position.
      if (i < prompt.plate_points.size()) piece.plate_points.push_back(prompt.plate_points[i]);
    }
    const Answer answer = _interactive_piece(modules, piece);
    // A piece's notice is used only if the union is empty; a piece that found something outweighs
    // another that did not.
    if (answer.notice && !answer.notice->empty()) notices.push_back(*answer.notice);
    const at::Tensor m = on_pixels(answer.mask, 0.5);
    if (!answer.instances.empty()) best = std::max(best, answer.instances.front().score);
    // The loop runs at least twice here, so joined is defined once it ends.
    joined = joined.defined() ? (joined | m) : m;
    debug("segment_frame_interactive: level " + std::to_string(level) + " piece " + std::to_string(count_on(m)) +
          " px of " + std::to_string(piece.points.size()) + " pins");
  }
  const at::Tensor out = joined.to(at::kFloat);
  if (count_on(joined) == 0) {
    return {out, {}, notices.empty() ? std::nullopt : std::optional<std::string>(notices.front())};
  }
  // However many pieces were joined, the result is one instance, carrying the best score among
  // them.
  return {out, {{0, best, out}}, std::nullopt};
}

Answer _interactive_piece(const HeadModules& modules, const InteractivePrompt& prompt) {
  const InteractiveHeadModule& ihead = *modules.ihead;
  const int w = prompt.size.first, h = prompt.size.second;
  const auto [sx, sy] = prompt.shift;
  const std::vector<int> labels = head_labels(prompt.labels);
  const std::vector<Pin> plus = plus_of(prompt.plate_points, prompt.labels, true);
  const std::vector<Pin> negatives = plus_of(prompt.plate_points, prompt.labels, false);
  const std::optional<Box> grown = ihead.grown_box(prompt.box, prompt.points, labels);
  std::optional<Box> grown_plate;
  // Subtracting the shift takes the rectangle to the plate: with a shift of -100, model column 30
  // becomes plate column 130. The decoder needs the first form, the candidate checks and the
  // clipping the second.
  if (grown) grown_plate = Box{(*grown)[0] - sx, (*grown)[1] - sy, (*grown)[2] - sx, (*grown)[3] - sy};
  std::optional<at::Tensor> prior;
  // A context with no pixel above 0.5 counts as no context, so minus pins with an empty mask get
  // the notice below instead of a decode.
  if (prompt.context && count_on(on_pixels(*prompt.context, 0.5)) > 0) prior = prompt.context;
  // Nothing to go on: answered without the head.
  if (plus.empty() && !grown && !prior) return nothing(prompt.to_plate, w, h, MINUS_ALONE_NOTICE);
  need_head(prompt.head, prompt.features);
  const auto& head = prompt.head;
  const models::nn::TensorMap& features = *prompt.features;

  // The early return above guarantees a prior here, which makes the dereference below valid.
  if (plus.empty() && !grown) {
    // Minus pins on a mask: they take away from it.
    const at::Tensor base = on_pixels(*prior, 0.5);
    // edit_mask calls back with its current mask and chosen pins. The callback holds references to
    // locals of this function, so it must not outlive the call.
    const MaskRefineModule::Decode decode = [&](const at::Tensor& mask, const std::vector<Pin>& pts,
                                                const std::vector<int>& labs) {
      return head->decode(features, {w, h}, pts, labs, std::nullopt, mask).masks.at(0);
    };
    const MaskRefineModule::Edited edited = modules.refine->edit_mask(nullptr, nullptr, base, prompt.points, labels, decode);
    debug("segment_frame_interactive: minus pins on a mask, base " + std::to_string(count_on(base)) + " px -> " +
          std::to_string(edited.mask.sum().item<std::int64_t>()) + " px, applied=" + values::str(flags_json(edited.applied)));
    // No candidate was chosen on this path, so there is no decoder score to pass on and 1.0 is
    // given.
    return single(on_pixels(prompt.to_plate(edited.mask.to(at::kFloat)), 0.5), 1.0);
  }

  const models::sam3::InteractiveHead::Decoded decoded =
      head->decode(features, {w, h}, prompt.points, labels, grown, prior);
  std::vector<at::Tensor> plate_masks;
  // Decoded masks are cut at 0, while the context and the cleaned masks are cut at 0.5.
  for (const at::Tensor& mask : decoded.masks) plate_masks.push_back(on_pixels(prompt.to_plate(mask), 0.0));
  // A candidate is refused when a minus pin stands on it or when the head module judges it
  // background. Pins that round to a spot off the plate are passed over, since indexing there
  // would fail.
  const auto rejected = [&](std::size_t i) {
    const at::Tensor& m = plate_masks.at(i);
    for (const Pin& pin : negatives) {
      const long long xi = values::round_to_int(pin[0]), yi = values::round_to_int(pin[1]);
      if (yi >= 0 && yi < m.size(0) && xi >= 0 && xi < m.size(1) && m[yi][xi].item<bool>()) return true;
    }
    return ihead.is_background(m, grown_plate);
  };
  const std::vector<at::Tensor> ranked = ihead.prefer_covering(plate_masks, plus);
  const std::optional<std::size_t> picked = ihead.pick_candidate(ranked, prompt.detail_level, rejected);
  if (!picked) return nothing(prompt.to_plate, w, h, NOTHING_SEGMENTED_NOTICE);
  // Cleaning works with plate pins because the ranked masks are already on the plate.
  at::Tensor mask = on_pixels(ihead.clean_mask(ranked.at(*picked), plus, negatives), 0.5);
  if (grown_plate) {
    std::vector<Pin> keep;
    if (const std::optional<Box>& s = prompt.search_box_plate) {
      for (const Pin& pin : plus) {
        // Plus pins outside the operator's own rectangle are handed to the clipping as pins to
        // keep. The edges count as inside: with a right edge at 50, a pin at x = 50 is inside and
        // one at 51 goes into keep. Without a search rectangle the list stays empty.
        const bool inside = (*s)[0] <= pin[0] && pin[0] <= (*s)[2] && (*s)[1] <= pin[1] && pin[1] <= (*s)[3];
        if (!inside) keep.push_back(pin);
      }
    }
    mask = on_pixels(ihead.clip_to_box(mask, *grown_plate, keep), 0.5);
  }
  // Cleaning and clipping that leave nothing give back the pick as it was.
  if (count_on(mask) == 0) mask = on_pixels(ranked.at(*picked), 0.5);
  Json areas = Json::array(), scores = Json::array();
  for (const at::Tensor& m : plate_masks) areas.push_back(count_on(m));
  for (const double score : decoded.scores) scores.push_back(values::round_half_even(score, 2));
  debug("segment_frame_interactive: interactive head areas=" + values::str(areas) + " iou=" + values::str(scores) +
        " detail=" + std::to_string(prompt.detail_level) + " picked=" + std::to_string(*picked) +
        " box=" + values::str(json::or_null(grown_plate)) + " kept=" + std::to_string(count_on(mask)));
  return single(mask, decoded.scores.at(*picked));
}

Answer _edit_with_pins(const HeadModules& modules, const PinEditPrompt& prompt) {
  const InteractiveHeadModule& ihead = *modules.ihead;
  const int w = prompt.size.first, h = prompt.size.second;
  need_head(prompt.head, prompt.features);
  const auto& head = prompt.head;
  const models::nn::TensorMap& features = *prompt.features;
  // Without a phrase mask the edit starts from an empty one, which sends the first decode through
  // alone.
  const at::Tensor base = prompt.base ? on_pixels(*prompt.base, 0.5) : at::zeros({h, w}, at::kBool);
  using Key = std::pair<long long, long long>;
  // edit_mask calls back with pins but not with their positions in the prompt, so a pin's level is
  // found by its rounded spot: (12.4, 7.6) becomes the key (12, 8).
  const auto key_of = [](const Pin& pin) { return Key{values::round_to_int(pin[0]), values::round_to_int(pin[1])}; };
  std::map<Key, int> level_at;
  if (prompt.point_levels) {
    for (std::size_t i = 0; i < std::min(prompt.points.size(), prompt.point_levels->size()); ++i) {
      // emplace leaves an existing entry, so of two pins that round to the same pixel the first
      // one's level holds.
      level_at.emplace(key_of(prompt.points[i]), (*prompt.point_levels)[i]);
    }
  }
  // Decodes pins with no prior mask, prefers candidates that cover the plus pins, and picks one at
  // the detail level of the first pin. A pin without a stored level uses the prompt's.
  const auto alone = [&](const std::vector<Pin>& pts, const std::vector<int>& labs) {
    std::vector<Pin> plus;
    for (std::size_t i = 0; i < std::min(pts.size(), labs.size()); ++i) {
      if (labs[i] == 1) plus.push_back(pts[i]);
    }
    const std::vector<at::Tensor> masks =
        ihead.prefer_covering(head->decode(features, {w, h}, pts, labs, std::nullopt, std::nullopt).masks, plus);
    int level = prompt.detail_level;
    if (!pts.empty()) {
      const auto found = level_at.find(key_of(pts.front()));
      if (found != level_at.end()) level = found->second;
    }
    const std::optional<std::size_t> picked =
        ihead.pick_candidate(masks, level, [&](std::size_t i) { return ihead.is_background(masks.at(i), std::nullopt); });
    // If every candidate is refused the first is returned anyway, because the edit needs a mask to
    // go on with.
    return masks.at(picked.value_or(0));
  };
  const MaskRefineModule::Decode decode = [&](const at::Tensor& mask, const std::vector<Pin>& pts,
                                              const std::vector<int>& labs) {
    // A mask with nothing on gives the decoder no prior to work from, so the pins are decoded by
    // themselves.
    if (count_on(on_pixels(mask, 0.5)) == 0) return alone(pts, labs);
    const at::Tensor m = head->decode(features, {w, h}, pts, labs, std::nullopt, mask).masks.at(0);
    const at::Tensor on = on_pixels(m, 0.5);
    const Pin& first = pts.at(0);
    // Only the first pin is checked, and its spot is truncated here, not rounded as in key_of: x =
    // 99.7 reads column 99. The clamp keeps a pin on the far edge inside the picture.
    const std::int64_t col = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::trunc(first[0])), 0, on.size(1) - 1);
    const std::int64_t row = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::trunc(first[1])), 0, on.size(0) - 1);
    // A plus pin the prior's answer leaves out is decoded without the prior.
    if (labs.at(0) == 1 && !on[row][col].item<bool>()) return alone(pts, labs);
    return m;
  };
  // The head module's callback labels are 1 or 0, so they are converted here; the detection step
  // below takes the prompt's labels as they came.
  const MaskRefineModule::Edited edited_once =
      modules.refine->edit_mask(nullptr, nullptr, base, prompt.points, head_labels(prompt.labels), decode);
  // The flags tell which pins edit_mask has already applied, so only minus pins that had no effect
  // there go on to take away a whole detection. Each such pin needs a flag, as a missing one
  // throws.
  auto [edited, applied] =
      _minus_takes_a_detection(edited_once.mask, edited_once.applied, prompt.instance_masks, prompt.points, prompt.labels);
  debug("segment_frame_interactive: phrase + pins, base " + std::to_string(count_on(base)) + " px -> " +
        std::to_string(edited.sum().item<std::int64_t>()) + " px, applied=" + values::str(flags_json(applied)));
  Instances instances = prompt.instance_masks;
  // With no pin applied the split is skipped altogether, so the mask is not cleaned of crumbs and
  // the instances keep their numbers and scores.
  if (std::any_of(applied.begin(), applied.end(), [](bool flag) { return flag; })) {
    std::tie(instances, edited) = _instances_after_edit(prompt.instance_masks, edited);
  }
  std::optional<std::string> notice;
  // This check follows the split because dropping crumbs can empty a mask that still had pixels
  // before it.
  if (count_on(on_pixels(edited, 0.5)) == 0) notice = std::string(PINS_ONLY_TOOK_AWAY_NOTICE);
  return {edited.to(at::kFloat), instances, notice};
}

}  // namespace twk::sam3_host
