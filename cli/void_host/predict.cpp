// The first pass: predict stages the plate, the quad mask and the prompt in
// the layout the runtime's batch entry point reads, and runs it once.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/engine_host/messages/void.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/engines/sam3_tracker/sequence_name.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/owner_lock.hpp"
#include "core/values.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace protocol = app::engine_host::protocol;

using app::engine_host::messages::cleanup::DELIVERY;
using app::engine_host::messages::cleanup::PREDICT_REQUEST;
using app::engine_host::messages::cleanup::PredictRequest;

// This one list goes both to run_inference and to result_movies, so the tag searched for is that
// of the run.
const std::vector<int> KEEP_FG_IDS = {-1};

// The request's name if it gives one, else the plate's folder's, else "clip".
std::string sequence_name(const std::optional<std::string>& given, const stdfs::path& video) {
  // A given name, even an empty one, rules out the folder's.
  if (given) return app::engines::sam3_tracker::sequence_name::safe_sequence_name(*given);
  // "/shots/shot010/plate.mp4" gives "shot010"; a plate directly under the root has a parent
  // without a file name and gives "clip".
  const std::string folder = video.parent_path().filename().string();
  return app::engines::sam3_tracker::sequence_name::safe_sequence_name(folder.empty() ? "clip" : folder);
}

// The entries directly in `folder` whose names match
// "<sequence>-fg=<tag>-*.mp4", sorted by path.
std::vector<stdfs::path> result_movies(const stdfs::path& folder, const std::string& sequence,
                                       const std::vector<int>& keep_fg_ids) {
  // For shot010 this is "shot010-fg=-1-"; the closing dash keeps out the second pass's
  // "shot010-fg=-1_pass2-0001.mp4".
  const std::string prefix = sequence + "-fg=" + runtime::fg_tag(keep_fg_ids) + "-";
  std::vector<stdfs::path> found;
  std::error_code ec;
  // With the error code, a folder that cannot be read ends the loop instead of throwing, and what
  // was found so far is returned.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".mp4") && name.size() >= prefix.size() + 4) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The movies of `after` not in `before`; all of `after` when there are none.
std::vector<stdfs::path> new_or_all(const std::vector<stdfs::path>& before, const std::vector<stdfs::path>& after) {
  std::vector<stdfs::path> fresh;
  for (const stdfs::path& movie : after) {
    if (std::find(before.begin(), before.end(), movie) == before.end()) fresh.push_back(movie);
  }
  // A run that skipped because a result exists makes nothing new, so its reply names the movies
  // already there. The comparison is by path alone: a movie rewritten under its old name is not
  // new.
  return fresh.empty() ? after : fresh;
}

}  // namespace

stdfs::path absolute_path(const stdfs::path& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist yet, which an output folder needs on
  // its first run.
  const stdfs::path full = stdfs::weakly_canonical(stdfs::absolute(path), ec);
  return ec ? stdfs::absolute(path).lexically_normal() : full;
}

std::optional<Delivery> delivery_of(const Json& params) {
  if (!_dump_raw_enabled(params)) return std::nullopt;
  const Delivery delivery = read_request<Delivery>(params, DELIVERY);
  // A count below 1 is passed as 1, so the check always has at least one frame number to look at.
  check_delivery_numbers(delivery.first, std::max<long long>(delivery.count, 1));
  return delivery;
}

void stage(const Json& req_id, std::string_view message) { emit(protocol::stage(req_id, message)); }

void progress(const Json& req_id, long long current, long long total, const std::string& message) {
  emit(protocol::progress(req_id, current, total, message));
}

// The folder must exist already. The names are fixed whatever the source is called: the second
// pass's stitched "_pass1_for_warp.mov" also becomes input_video.mp4.
void stage_inputs(const stdfs::path& folder, const stdfs::path& video, const stdfs::path& mask, const Json& prompt) {
  fs::copy_file(video, folder / "input_video.mp4");
  fs::copy_file(mask, folder / "quadmask_0.mp4");
  fs::write_atomic(folder / "prompt.json", json::dumps(Json{{"bg", prompt}}));
}

// Changes the host's held configuration in place. The root is the staging folder itself, and
// run_seqs names the folder below it that stage_inputs filled.
void aim_config(Json& config, bool skip_if_exists, const stdfs::path& staging, const std::string& sequence,
                const stdfs::path& output_dir) {
  config["data"]["data_rootdir"] = staging.string();
  config["experiment"]["run_seqs"] = sequence;
  config["experiment"]["save_path"] = output_dir.string();
  config["experiment"]["skip_if_exists"] = skip_if_exists;
}

DeliveryHooks::DeliveryHooks(const std::optional<Delivery>& delivery, std::string_view pass) {
  // Without a delivery unpatch_ stays empty, and the destructor has nothing to undo.
  if (!delivery) return;
  unpatch_ = _install_raw_dump_hooks(delivery->dir, delivery->stem, delivery->first, delivery->count);
  debug("delivery hooks installed (" + std::string(pass) + "): " + delivery->dir.string());
}

DeliveryHooks::~DeliveryHooks() {
  if (!unpatch_) return;
  // The destructor also runs while a failed run's exception unwinds, and a second exception
  // leaving it would end the process, so a failure to unpatch is only logged.
  try {
    unpatch_();
  } catch (const std::exception& e) {
    debug(std::string("raw dump unpatch failed: ") + e.what());
  }
}

// Every refusal that rests on the request alone comes before the first stage line and before the
// output folder is made, so a refused request leaves no trace. Failures leave by exception; the
// reply at the end is for success only.
void VoidServer::handle_predict(const Json& req_id, const Json& params) {
  const PredictRequest req = read_request<PredictRequest>(params, PREDICT_REQUEST);
  const stdfs::path video = absolute_path(req.video_path);
  const stdfs::path mask = absolute_path(req.mask_path);
  const stdfs::path output_dir = absolute_path(req.output_dir);
  if (!fs::is_file(video)) throw FileNotFoundError("video_path not found: " + video.string());
  if (!fs::is_file(mask)) throw FileNotFoundError("mask_path not found: " + mask.string());
  const std::optional<Delivery> delivery = delivery_of(params);
  const Json pass1_params = _pass1_params(params);
  check_run_params(pass1_params);
  stdfs::create_directories(output_dir);

  stage(req_id, "Loading pipeline (transformer + VAE)");
  // Taken before _ensure_pipeline applies this run's settings: a run that throws before
  // held.keep() leaves the host with those it had.
  HeldLightSettings held(_config);
  _ensure_pipeline(pass1_params);
  const std::string sequence = sequence_name(req.video_name, video);

  fs::TempDir staging(PASS1_STAGING_PREFIX);
  // Marks the staging as in use, so that another host's sweep at start leaves it alone. Declared
  // after the folder, the lock is let go before TempDir's own cleanup.
  const owner_lock::OwnerLock owner = owner_lock::take(staging.path(), STAGING_LOCK);
  stage(req_id, "Staging inputs");
  const stdfs::path folder = staging.path() / sequence;
  stdfs::create_directories(folder);
  stage_inputs(folder, video, mask, req.prompt);

  Json& config = *_config;
  aim_config(config, req.skip_if_exists, staging.path(), sequence, output_dir);

  progress(req_id, 0, values::to_int(config["video_model"]["num_inference_steps"]), "Starting predict: " + sequence);
  stage(req_id, "Encoding latent (VAE)");
  // The generator outlives the request; without a new seed a run's noise would depend on the runs
  // before it.
  _seed_the_run(_generator.get(), config["system"]["seed"]);
  // Must be listed before the run, or its own movie could not be told from older ones.
  const std::vector<stdfs::path> before = result_movies(output_dir, sequence, KEEP_FG_IDS);

  const auto started = std::chrono::steady_clock::now();
  {
    // The inner scope takes the hooks off as soon as the run ends or throws, so they cannot reach
    // the next request.
    const DeliveryHooks hooks(delivery, "Pass 1");
    runtime::run_inference(config, *_pipeline, *_vae, *_generator, sequence, KEEP_FG_IDS);
  }
  const double elapsed = clock::seconds_since(started);

  stage(req_id, "Saving output");
  Json outputs = Json::array();
  for (const stdfs::path& movie : new_or_all(before, result_movies(output_dir, sequence, KEEP_FG_IDS))) {
    outputs.push_back(movie.string());
  }
  // release() takes the folder from TempDir, so it is removed once, here, before the client sees
  // the reply.
  fs::remove_tree(staging.release());
  _cleanup_cuda();
  held.keep();
  // The time is rounded to hundredths: 12.3456 becomes 1235 / 100 = 12.35.
  _respond(req_id, true,
           {{"video_name", sequence}, {"elapsed_sec", std::round(elapsed * 100.0) / 100.0}, {"outputs", outputs}});
}

}  // namespace twk::void_host
