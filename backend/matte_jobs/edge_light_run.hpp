#pragma once
// The per-object Edge Light run's state and its per-layer records: what the
// run builds once and shares with its phases (gathering, the layer pass,
// completion) and with the functions it makes for itself (the layer analysis
// run ahead, the crop plan and span requests, span progress and pieces).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"

namespace twk::matte_jobs::detail {

// A layer's Edge Light window of each position; a position without one is absent.
using LetterboxCrop = std::map<long long, app::crop_window::LetterboxCropWindow>;
// First and last position of a stretch of frames, both included.
using Span = std::pair<long long, long long>;

// One layer the run did not skip: its folders, hashes and fingerprints, and
// what its marker lets the run trust.
struct EdgeLightCandidate {
  Layer* layer = nullptr;
  stdfs::path alpha_dir;  // the layer's folder in the output root
  std::string params_hash;
  std::string settings_hash;
  Json hash_params = Json::object();
  // The marker's fingerprints of frames outside this run's frames, written back.
  Json kept_frame_fps = Json::object();
  Json mask_fp = Json::object();     // the mask folder's fingerprint
  Json frame_fps = Json::object();   // mask file name -> "size:mtime_ns"
  stdfs::path mask_dir;
  std::string mask_policy;
  std::vector<stdfs::path> paths;    // one mask path per input frame
  bool stale = false;                // the existing alpha is no base to keep
  // The disks an interrupted pass of these settings finished; none: no such pass.
  std::optional<std::set<long long>> trusted;
  bool lowered = false;              // runs at the lowered input size
  // Set by the analysis: the frame names outside the layer's mask coverage.
  std::vector<std::string> beyond;

  // The entries the marker functions read, under their keys.
  Json marker_fields() const;
};

// What the analysis of one layer with a non-empty mask finds.
struct EdgeLightAnalysis {
  MaskSummary summary;
  std::vector<std::optional<std::string>> mask_names;  // per position, the mask read
  long long first = 0;  // positions of the first and last non-empty mask
  long long last = 0;
  std::vector<Span> spans;  // the stretches the engine computes, in order
  long long planned = 0;    // frames the spans cover
  std::set<long long> kept_disks;  // disks whose existing alpha frames stay
};

using CandidatePtr = std::shared_ptr<EdgeLightCandidate>;
// None when every mask of the layer is empty.
using AnalysisRecord = std::optional<EdgeLightAnalysis>;
using EdgeLightAhead = LayersAhead<CandidatePtr, AnalysisRecord>;

// A layer's crop plan: its windows (none for no plan) and the planner's notes,
// shown before the layer's first span.
struct CropPlan {
  std::optional<LetterboxCrop> crop;
  std::shared_ptr<std::vector<std::string>> notes = std::make_shared<std::vector<std::string>>();
};

// The piece handler's bindings of one layer, shared by all its spans.
struct LayerPieces {
  CandidatePtr cand;
  stdfs::path dir;  // the layer's alpha folder
  // The kept disks, then every disk the host reports written.
  std::shared_ptr<std::set<long long>> done = std::make_shared<std::set<long long>>();
  // The input size the host lowered the layer to, when it did.
  std::shared_ptr<std::optional<std::vector<long long>>> fed =
      std::make_shared<std::optional<std::vector<long long>>>();
};

// The run state. Everything but the crop cache and the bar is written before
// the layers are read ahead and only read afterwards, so the analysis on the
// read-ahead thread sees values that no longer change.
class EdgeLightRun {
 public:
  ClipEntry* clip = nullptr;
  ProgressContext* ctx = nullptr;
  Json engine_params = Json::object();  // "overlap", "seed"[, "adaptive_trimap"]
  long long overlap = 0;                // validated
  long long decode_chunk = 0;
  bool lower_to_fit = false;
  bool memory_preflight = false;
  stdfs::path alpha_root;   // the clip's own Edge Light alpha folder
  stdfs::path output_root;  // its local working copy
  stdfs::path masks_root;
  std::optional<clip_status::ClipAsset> model_asset;
  std::vector<std::string> frame_names;
  long long plate_height = 0;
  long long plate_width = 0;
  std::string run_mode;
  long long start_frame = DEFAULT_START_FRAME;  // per layer
  stdfs::path layer_mask_dir;                   // per layer
  Json read_options = Json::object();
  Json mask_morph = nullptr;  // {"erode", "dilate"} when either is non-zero
  Json mask_preprocess = nullptr;
  long long erode = 0;
  long long dilate = 0;
  long long candidate_count = 0;
  std::optional<std::vector<long long>> array_indices;
  std::map<long long, CropPlan> crop_cache;
  app::progress_context::Bar* bar = nullptr;
  EdgeLightAhead* ahead = nullptr;

  // The mask of one input frame in the layer mask folder (it need not exist);
  // a name without a frame number takes the start frame's.
  stdfs::path _layer_mask_path(const std::string& fname) const;
  // The analysis of one layer on the read-ahead thread: its masks summarised,
  // its "beyond" set, and the spans still to compute; none when every mask is
  // empty. The stop test and the job's stop are asked before each mask.
  AnalysisRecord _analyse(EdgeLightCandidate& cand, const std::function<void()>& should_stop) const;

  // The layer's crop plan at `position`, planned once per run and cached.
  const CropPlan& _layer_crop(long long position, const EdgeLightCandidate& cand, const EdgeLightAnalysis& rec);
  // The request arguments of one span lo..hi of the layer.
  HostRunArgs _span_request(const EdgeLightCandidate& cand, const EdgeLightAnalysis& rec,
                            const std::optional<LetterboxCrop>& crop, long long lo, long long hi) const;

  // The bar inside the layer's section: `base` frames of earlier spans plus `done`.
  void _span_progress(long long done, long long base) const;
  // One host piece of a span starting at `lo`: the timeline marks, a lowered
  // size noted, written frames added to the done set and the progress marker
  // rewritten (an operating-system error there only warns).
  void _on_piece(const Json& data, long long lo, PassMarks& marks, const LayerPieces& layer) const;
  // The request that follows span `hole` (1-based) of the layer: its next
  // span, else the next layer's first span when its analysis is already done;
  // null otherwise. It never waits.
  Json _announce(long long position, const EdgeLightCandidate& cand, const EdgeLightAnalysis& rec,
                 const std::optional<LetterboxCrop>& crop, const std::vector<Span>& spans, long long hole);
};

}  // namespace twk::matte_jobs::detail
