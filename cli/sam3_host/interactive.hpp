#pragma once
// Interactive segmentation of one frame: the rules that judge the detector's
// candidates against the operator's pins and search rectangle, the planning of
// a crop window around the marks, the interactive answer from pins and a
// rectangle, the pin edit of a phrase's mask, and the split of an edited mask
// back into instances. Everything here is a function of its arguments alone;
// the two commands that use them are members of SAM3Server.
//
// Coordinates are pixels of the grid the masks are on: x the column, y the
// row. Masks are 2-D tensors: booleans as they are, 8-bit and real values
// above the threshold each rule names.

#include <ATen/core/Tensor.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {

using models::sam3::Box;
using models::sam3::InteractiveHeadModule;
using models::sam3::MaskRefineModule;
using models::sam3::Pin;

// The notice when a phrase's plus pin lies outside the search rectangle.
inline constexpr std::string_view PIN_OUTSIDE_NOTICE =
    "A pin sits outside the search rectangle. The pin names the object, so the rectangle was not applied to it.";
// The notice of a phrase edited by pins that only took away.
inline constexpr std::string_view PINS_ONLY_TOOK_AWAY_NOTICE =
    "Nothing matched the phrase, and the pins only took away. Add a plus pin on the object.";
// The notice of a piece whose candidates were all refused.
inline constexpr std::string_view NOTHING_SEGMENTED_NOTICE = "Nothing could be segmented there.";
inline constexpr std::string_view NO_HEAD_ERROR = "SAM's interactive head is not available";
// A plus pin whose piece of the mask is no bigger than this many of its discs
// kept only its own spot.
inline constexpr double SPECK_DISCS = 2;

// The pixels of a plane that are on (non-zero).
long long count_on(const at::Tensor& plane);

// "Nothing on this frame matched 'phrase'. Try another wording, or lower the threshold."
std::string nothing_on_frame_notice(std::string_view phrase);

// The mask's pixels above `threshold` as a 2-D boolean tensor in host memory;
// a boolean mask as it is.
at::Tensor on_pixels(const at::Tensor& mask, double threshold);

// The text encoder's features of one phrase, as the text-feature cache keeps them.
struct TextFeatures {
  models::nn::TensorMap features;
};

// One object of a frame: its number, its score and its mask (above 0.5).
struct Instance {
  long long index = 0;
  double score = 0.0;
  at::Tensor mask;
};
using Instances = std::vector<Instance>;

// ---- Pin and rectangle rules (interactive_rules.cpp) ----

// Whether a plus pin (label 1) lies outside the rectangle `box` (its first
// four values, either corner first; edges inside). False without a rectangle
// (null, or fewer than four values); absent pins or labels are none; a pin of
// fewer than two values is skipped. A value that is no number fails.
bool _positives_outside_roi(const Json& box, const Json& points, const Json& labels);

// The candidates (positions into `mask_list`) at least half of whose pixels
// (above 0) lie inside the rectangle, its corners rounded half to even and
// its edges included; in the order of `candidates`. All of them without a
// rectangle; never an empty detection.
std::vector<long long> _detections_inside_roi(const std::vector<at::Tensor>& mask_list,
                                              const std::vector<long long>& candidates, const Json& box);

// "<dropped> of <total> matches dropped: they lie mostly outside the rectangle. ..."
std::string _rejected_notice(long long dropped, long long total);

// The one candidate a correction may keep: the plate mask overlapping the
// layer's own mask (above 127) most, earlier on ties; without a reference
// (none, or nothing above 127) a lone candidate. Otherwise none and the notice
// saying why.
std::pair<std::optional<std::size_t>, std::optional<std::string>> _pick_the_layers_object(
    const std::vector<at::Tensor>& plate_masks, const std::optional<at::Tensor>& reference);

// ---- Instance edits after a correction (instance_edits.cpp) ----

// The edited mask (non-zero is on) with each minus pin not yet applied that
// still stands on it taking away the smallest detection under it, except
// what another detection still showing covers; never the last one showing.
// New copies of the mask (booleans) and of the flags.
std::pair<at::Tensor, std::vector<bool>> _minus_takes_a_detection(const at::Tensor& edited,
                                                                  const std::vector<bool>& applied,
                                                                  const Instances& instance_masks,
                                                                  const std::vector<Pin>& points,
                                                                  const std::vector<long long>& labels);

// The instances that survive the edit (above 0), clipped to it, in order; an
// instance left with less than CRUMB_SHARE of its pixels is dropped with its
// crumbs. Each added 8-connected piece joins the instance its ring touches
// most, else becomes a new instance numbered after the highest kept. Masks
// come back as 32-bit float 0/1, with the edited mask (booleans) cleaned of
// the crumbs. ValueError naming both shapes for an instance of another shape.
std::pair<Instances, at::Tensor> _instances_after_edit(const Instances& instance_masks, const at::Tensor& edited);

// ---- Crop planning (interactive_rules.cpp) ----

struct CropPlanInputs {
  std::optional<at::Tensor> mask;  // plate-sized, object above 0.5
  Json box = nullptr;              // (x1, y1, x2, y2, ...): the first four are read
  Json points = nullptr;           // pins: x first, y second
  Json overscan = nullptr;         // a number or a numeric text; null: TARNWICK_SAM3_CROP_OVERSCAN
};

// The window (x0, y0, x1, y1; x1 and y1 exclusive) around the object, grown by
// the overscan on each side, made taller when wider than
// TARNWICK_SAM3_CROP_ASPECT (a window not wider keeps its grown shape), moved
// inside the plate; none when crop planning is off (TARNWICK_SAM3_CROP), a
// setting or the overscan is no number, there is neither mask nor box (pins
// alone never make a window), a side is under 32 pixels, or it covers
// TARNWICK_SAM3_CROP_MAX_SHARE of the plate or more. Settings are read on
// every call.
std::optional<std::array<int, 4>> _plan_crop_window(int plate_w, int plate_h, const CropPlanInputs& inputs = {});

// ---- Interactive answer and pin edits (interactive_answer.cpp) ----

// The two helper modules of the SAM 3 package the answer works with.
struct HeadModules {
  const InteractiveHeadModule* ihead = nullptr;
  const MaskRefineModule* refine = nullptr;
};

// A mask of the model picture laid on the plate.
using ToPlate = std::function<at::Tensor(const at::Tensor& mask)>;

// What the interactive answer decodes: pins and rectangle on the model
// picture of `size` (width, height), the same pins on the plate, and the
// plate position (x - shift.x, y - shift.y) of a model-picture position.
struct InteractivePrompt {
  std::shared_ptr<models::sam3::InteractiveHead> head;
  const models::nn::TensorMap* features = nullptr;
  std::pair<int, int> size;
  std::vector<Pin> points;
  std::vector<long long> labels;
  std::optional<Box> box;
  std::optional<at::Tensor> context;  // the mask context on the model picture
  int detail_level = 1;
  ToPlate to_plate;
  std::pair<double, double> shift;
  std::vector<Pin> plate_points;
  std::optional<Box> search_box_plate;
  std::optional<std::vector<int>> point_levels;  // per pin; missing ones are detail_level
  std::optional<int> box_level;                  // none: detail_level
};

// A plate mask (32-bit float 0/1), at most one instance, and a notice.
struct Answer {
  at::Tensor mask;
  Instances instances;
  std::optional<std::string> notice;
};

// Pins of different detail levels decoded apart, one piece per level, and
// the pieces joined; one level: that one piece.
Answer _interactive_answer(const HeadModules& modules, const InteractivePrompt& prompt);
// One set of pins and the rectangle at the prompt's detail level.
Answer _interactive_piece(const HeadModules& modules, const InteractivePrompt& prompt);

// A phrase's mask (`base`, on the model picture) edited by the pins.
struct PinEditPrompt {
  std::shared_ptr<models::sam3::InteractiveHead> head;
  const models::nn::TensorMap* features = nullptr;
  std::pair<int, int> size;
  std::optional<at::Tensor> base;
  Instances instance_masks;
  std::vector<Pin> points;
  std::vector<long long> labels;
  int detail_level = 1;
  std::optional<std::vector<int>> point_levels;
};

// The edited mask on the model picture (32-bit float), the instances split
// from it (as passed when no pin applied), and the notice of an empty result.
Answer _edit_with_pins(const HeadModules& modules, const PinEditPrompt& prompt);

}  // namespace twk::sam3_host
