// run_void_cleanup's named arguments, one row each: the pipeline service's
// call and the extension module read them through this table.

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "core/options.hpp"

namespace twk::inpaint_jobs {
namespace {

using options::Option;

// The member pointer in a row gives the type its value is read as, so name and field must belong
// together. A new field of CleanupArgs needs a row here before callers can pass it, as a name
// without a row is refused as an unexpected keyword.
constexpr Option<CleanupArgs> CLEANUP_OPTIONS[] = {
    {"layer_id", &CleanupArgs::layer_id},
    {"prompt", &CleanupArgs::prompt},
    {"source_layer_ids", &CleanupArgs::source_layer_ids},
    {"dilate_px", &CleanupArgs::dilate_px},
    {"fps", &CleanupArgs::fps},
    {"gpu_memory_mode", &CleanupArgs::gpu_memory_mode},
    {"sample_size", &CleanupArgs::sample_size},
    {"num_inference_steps", &CleanupArgs::num_inference_steps},
    {"guidance_scale", &CleanupArgs::guidance_scale},
    {"temporal_window_size", &CleanupArgs::temporal_window_size},
    {"max_video_length", &CleanupArgs::max_video_length},
    {"seed", &CleanupArgs::seed},
    {"crop_to_layer", &CleanupArgs::crop_to_layer},
    {"crop_padding_ratio", &CleanupArgs::crop_padding_ratio},
    {"feather_px", &CleanupArgs::feather_px},
    {"grow_edge_px", &CleanupArgs::grow_edge_px},
    {"fill_missing_masks", &CleanupArgs::fill_missing_masks},
    {"dump_raw_levels", &CleanupArgs::dump_raw_levels},
    {"enable_pass2", &CleanupArgs::enable_pass2},
    {"pass2_min_frames", &CleanupArgs::pass2_min_frames},
    {"pass2_guidance_scale", &CleanupArgs::pass2_guidance_scale},
    {"pass2_num_inference_steps", &CleanupArgs::pass2_num_inference_steps},
};

}  // namespace

// The function name passed along appears in the error texts. A missing layer_id or prompt is not
// refused here but stays empty, and run_void_cleanup throws for it later.
CleanupArgs CleanupArgs::from_call(const Json& kwargs) {
  return options::from_kwargs<CleanupArgs>(kwargs, "run_void_cleanup", CLEANUP_OPTIONS);
}

}  // namespace twk::inpaint_jobs
