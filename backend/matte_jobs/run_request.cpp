// The run request: the parameters of the matting host's "run" command, put
// together in one place for every run of either engine.

#include "app/engine_host/messages/matte.hpp"
#include "app/image/crop_window.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {

namespace messages = app::engine_host::messages;
namespace {

// Turns the arguments of one run into the JSON request for the host. Shapes are checked first,
// then a message is filled in, written out through its option table, and overlaid with the decode
// settings. Some settings are always assigned and carry null when unset, while others are assigned
// only when given. Lists per frame keep a null for a frame without an entry, so positions still
// match the frame names.
Json texts_or_nulls(const std::vector<std::optional<std::string>>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry ? Json(*entry) : Json());
  return list;
}

// Drops the fraction, so 10.7 becomes 10. Text such as "10" is refused, and so is a bool, which is
// not a JSON number.
long long threshold_of(const Json& value) {
  if (!value.is_number()) throw TypeError("mask_threshold must be a number, not " + values::repr(value));
  return values::to_int(value);
}

}  // namespace

Json _host_run_request(const HostRunArgs& a) {
  if (!a.decode.is_object()) throw TypeError("decode must be a map, not " + values::repr(a.decode));
  // Entries after the first two are ignored, so a height, width and channels shape is accepted.
  if (!a.plate_size.is_array() || a.plate_size.size() < 2) {
    throw ValueError("plate_size must hold a height and a width, not " + values::repr(a.plate_size));
  }
  // Stays null when no list is given, which differs from a list of nulls.
  Json windows;
  if (a.crop_windows) {
    windows = Json::array();
    for (const auto& window : *a.crop_windows) windows.push_back(window ? app::crop_window::window_to_json(*window) : Json());
  }
  // An empty map for mask_preprocess or mask_morph is falsy and goes out as null.
  messages::MatteRun run{
      .frames_dir = a.frames_dir.string(),
      .frames = a.frame_names,
      .out_dir = a.out_dir.string(),
      .masks_dir = a.masks_dir ? Json(*a.masks_dir) : Json(),
      .mask_threshold = a.mask_threshold.is_null() ? Json() : Json(threshold_of(a.mask_threshold)),
      .mask_preprocess = values::truthy(a.mask_preprocess) ? a.mask_preprocess : Json(),
      .mask_policy = a.mask_policy.is_null() ? Json() : Json(values::str(a.mask_policy)),
      .mask_morph = values::truthy(a.mask_morph) ? a.mask_morph : Json(),
      .crop_windows = windows,
      .plate_size = {values::to_int(a.plate_size[0]), values::to_int(a.plate_size[1])},
      .lower_to_fit = a.lower_to_fit};
  if (a.mask_names) run.masks = texts_or_nulls(*a.mask_names);
  if (a.hint_dir) run.hint_dir = a.hint_dir->string();
  // Mark names are sent only together with their folder; a folder without names gets an empty
  // list.
  if (a.marks_dir) {
    run.marks_dir = a.marks_dir->string();
    run.marks = a.mark_names ? texts_or_nulls(*a.mark_names) : Json::array();
  }
  if (a.trimap_bases) {
    Json bases = Json::array();
    for (const auto& base : *a.trimap_bases) bases.push_back(base ? Json(base->string()) : Json());
    run.trimap_bases = bases;
  }
  if (a.local_margin) run.local_margin = *a.local_margin;
  // Must come before the decode loop, whose values replace those of the message.
  Json request = options::to_request<messages::MatteRun>(run, messages::MATTE_RUN);
  // A decode key already there keeps its place; the others follow.
  for (const auto& [key, value] : a.decode.items()) request[key] = value;
  return request;
}

}  // namespace twk::matte_jobs::detail
