#pragma once
// The matting host's requests as both ends see them: the matting jobs write
// each with options::to_request and matte_host reads it with
// options::from_request, through the one table of its keys, so that a key the
// two sides spelled apart cannot compile or fails the round trip.
//
// The host reads a null as a key left out: its readers take a null member as
// not given.

#include <optional>

#include "app/edge_light/names.hpp"
#include "app/edge_light/sizes.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::messages {

// The mask clean-up a run's "mask_preprocess" map asks for: each size or
// amount 0 when it is left out or false.
struct MaskPreprocess {
  Json holes;
  Json dots;
  Json border;
  bool fill_all_holes = false;

  bool operator==(const MaskPreprocess&) const = default;
};

inline constexpr options::Option<MaskPreprocess> MASK_PREPROCESS[] = {
    {"holes", &MaskPreprocess::holes},
    {"dots", &MaskPreprocess::dots},
    {"border", &MaskPreprocess::border},
    {"fill_all_holes", &MaskPreprocess::fill_all_holes},
};

// The growth a run's "mask_morph" map asks for, as MaskPreprocess's amounts.
struct MaskMorph {
  Json erode;
  Json dilate;

  bool operator==(const MaskMorph&) const = default;
};

inline constexpr options::Option<MaskMorph> MASK_MORPH[] = {
    {"erode", &MaskMorph::erode},
    {"dilate", &MaskMorph::dilate},
};

// "load": the engine to hold, with its own load keys beside (MEMatteLoad for
// MEMatte).
struct MatteLoad {
  Json engine;
  std::optional<Json> vram_fraction;  // the card allocator's cap, a share of the card

  bool operator==(const MatteLoad&) const = default;
};

inline constexpr options::Option<MatteLoad> MATTE_LOAD[] = {
    {"engine", &MatteLoad::engine},
    {"vram_fraction", &MatteLoad::vram_fraction},
};

// "memory_preflight": whether a run of `total` frames of this size fits.
struct MatteMemoryPreflight {
  Json width;
  Json height;
  Json total;

  bool operator==(const MatteMemoryPreflight&) const = default;
};

inline constexpr options::Option<MatteMemoryPreflight> MATTE_MEMORY_PREFLIGHT[] = {
    {"width", &MatteMemoryPreflight::width},
    {"height", &MatteMemoryPreflight::height},
    {"total", &MatteMemoryPreflight::total},
};

// "run": the frames of one layer to matte.
struct MatteRun {
  // Always sent, null when there is none.
  Json frames_dir;
  Json frames;  // the frame file names
  Json out_dir;
  Json masks_dir;
  Json mask_threshold;
  Json mask_preprocess;  // a map of clean-up options
  Json mask_policy;
  Json mask_morph;
  Json crop_windows;  // one window (or null) a frame
  Json plate_size;    // [height, width]
  // Sent when the run has them.
  std::optional<Json> masks;  // one mask name (or null) a frame
  std::optional<Json> hint_dir;
  std::optional<Json> marks_dir;
  std::optional<Json> marks;  // with marks_dir: one mark name (or null) a frame
  std::optional<Json> trimap_bases;
  std::optional<Json> local_margin;
  bool lower_to_fit = false;
  // How the frames are decoded: the job's decode map, laid over the rest.
  bool as_float32 = false;
  bool is_exr_sequence = false;
  bool gamma_correct_exr = false;
  std::optional<Json> highlight_rolloff;
  std::optional<Json> frame_ms;  // the test engine's pacing
  // Sent beside the rest: the brush's stop file, and the next request
  // announced for reading ahead (no part of this run).
  std::optional<Json> cancel_file;
  std::optional<Json> read_ahead;

  bool operator==(const MatteRun&) const = default;
};

inline constexpr options::Option<MatteRun> MATTE_RUN[] = {
    options::always("frames_dir", &MatteRun::frames_dir),
    options::always("frames", &MatteRun::frames),
    options::always("out_dir", &MatteRun::out_dir),
    options::always("masks_dir", &MatteRun::masks_dir),
    options::always("mask_threshold", &MatteRun::mask_threshold),
    options::always("mask_preprocess", &MatteRun::mask_preprocess),
    options::always("mask_policy", &MatteRun::mask_policy),
    options::always("mask_morph", &MatteRun::mask_morph),
    options::always("crop_windows", &MatteRun::crop_windows),
    options::always("plate_size", &MatteRun::plate_size),
    {"masks", &MatteRun::masks},
    {"hint_dir", &MatteRun::hint_dir},
    {"marks_dir", &MatteRun::marks_dir},
    {"marks", &MatteRun::marks},
    {"trimap_bases", &MatteRun::trimap_bases},
    {"local_margin", &MatteRun::local_margin},
    {edge_light::LOWER_TO_FIT_PARAM, &MatteRun::lower_to_fit},
    {"as_float32", &MatteRun::as_float32},
    {"is_exr_sequence", &MatteRun::is_exr_sequence},
    {"gamma_correct_exr", &MatteRun::gamma_correct_exr},
    {"highlight_rolloff", &MatteRun::highlight_rolloff},
    {"frame_ms", &MatteRun::frame_ms},
    {"cancel_file", &MatteRun::cancel_file},
    {"read_ahead", &MatteRun::read_ahead},
};

// What the host reads itself of "temporal_smooth"; the smoothing reads the
// rest of the request (app/temporal_smoothing).
struct MatteTemporalSmooth {
  Json targets;  // the frames to smooth
  std::optional<Json> cancel_file;

  bool operator==(const MatteTemporalSmooth&) const = default;
};

inline constexpr options::Option<MatteTemporalSmooth> MATTE_TEMPORAL_SMOOTH[] = {
    {"targets", &MatteTemporalSmooth::targets},
    {"cancel_file", &MatteTemporalSmooth::cancel_file},
};

// "load" of the MEMatte engine, beside the load's own "engine". A band width
// given as null is given, and fails to convert.
struct MEMatteLoad {
  std::optional<Json> model_variant;
  std::optional<Json> trimap_erode_px;
  std::optional<Json> trimap_dilate_px;
  std::optional<Json> max_internal_size;
  std::optional<Json> adaptive_trimap;
  bool warm_pass = false;  // a first inference once loaded, so the first frame is not the slow one

  bool operator==(const MEMatteLoad&) const = default;
};

inline constexpr options::Option<MEMatteLoad> MEMATTE_LOAD[] = {
    {"model_variant", &MEMatteLoad::model_variant},
    {"trimap_erode_px", &MEMatteLoad::trimap_erode_px},
    {"trimap_dilate_px", &MEMatteLoad::trimap_dilate_px},
    {"max_internal_size", &MEMatteLoad::max_internal_size},
    {"adaptive_trimap", &MEMatteLoad::adaptive_trimap},
    {"warm_pass", &MEMatteLoad::warm_pass},
};

// "load" of the Edge Light engine, beside the load's own "engine": each value
// as sent, a null as a key left out. The engine keeps the two knobs for its
// runs and reads the adaptive trimap's options at once.
struct EdgeLightLoad {
  Json overlap;  // the frames two windows share
  Json seed;
  std::optional<Json> adaptive_trimap;  // sent when the run gives them

  bool operator==(const EdgeLightLoad&) const = default;
};

inline constexpr options::Option<EdgeLightLoad> EDGE_LIGHT_LOAD[] = {
    {"overlap", &EdgeLightLoad::overlap},
    {"seed", &EdgeLightLoad::seed},
    {"adaptive_trimap", &EdgeLightLoad::adaptive_trimap},
};

// One frame of "recover": the review frame to write from the frame's MEMatte
// matte, mixed with its Edge Light matte under the hand area when `mix` asks.
// The paths are texts; a null or "" one is none.
struct RecoverFrame {
  Json recover;  // the review frame written
  Json disk;     // the frame's number on disk
  bool mix = false;
  Json mematte;
  Json edge_light;
  Json hand;    // the hand area
  Json trimap;  // the kept trimap, read only with a hand area

  bool operator==(const RecoverFrame&) const = default;
};

inline constexpr options::Option<RecoverFrame> RECOVER_FRAME[] = {
    {"recover", &RecoverFrame::recover, options::Need::Value},
    {"disk", &RecoverFrame::disk},
    {"mix", &RecoverFrame::mix},
    {"mematte", &RecoverFrame::mematte},
    {edge_light::ENGINE, &RecoverFrame::edge_light},
    {"hand", &RecoverFrame::hand},
    {"trimap", &RecoverFrame::trimap},
};

// "recover": the frames of one layer's review, each a RecoverFrame map.
struct Recover {
  Json items;

  bool operator==(const Recover&) const = default;
};

inline constexpr options::Option<Recover> RECOVER[] = {{"items", &Recover::items}};

// "trimap_flow": the frame pairs whose motion the marks follow, on pictures
// of `size` ([height, width]).
struct TrimapFlow {
  Json jobs;
  Json size;

  bool operator==(const TrimapFlow&) const = default;
};

inline constexpr options::Option<TrimapFlow> TRIMAP_FLOW[] = {
    {"jobs", &TrimapFlow::jobs},
    {"size", &TrimapFlow::size},
};

// "trimap_guarded_walks": marks carried along `frames` (their paths), each
// walk's flow kept in `cache_dir` and its marks written to `out_dir`.
struct TrimapGuardedWalks {
  Json walks;
  Json frames;
  Json size;
  Json cache_dir;
  Json out_dir;

  bool operator==(const TrimapGuardedWalks&) const = default;
};

inline constexpr options::Option<TrimapGuardedWalks> TRIMAP_GUARDED_WALKS[] = {
    {"walks", &TrimapGuardedWalks::walks},
    {"frames", &TrimapGuardedWalks::frames},
    {"size", &TrimapGuardedWalks::size},
    {"cache_dir", &TrimapGuardedWalks::cache_dir},
    {"out_dir", &TrimapGuardedWalks::out_dir},
};

}  // namespace twk::app::engine_host::messages
