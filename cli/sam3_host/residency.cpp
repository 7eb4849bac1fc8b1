// How the host makes a mode resident and lets it go: the model overrides and
// device caches, the weight moves with their RAM originals, the tower plan,
// the park and resume, the idle-model shelf, the unload, the mode switch and
// the card-memory census.

#include <ATen/ATen.h>

#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "app/cli/sam3_exact_paths.hpp"
#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_frame_guard.hpp"
#include "app/cli/sam3_model_settings.hpp"
#include "app/cli/sam3_object_score_guard.hpp"
#include "app/cli/sam3_overlap_rule.hpp"
#include "app/cli/sam3_shared_memory.hpp"
#include "app/cli/sam3_size_gate.hpp"
#include "app/cli/tower_plan.hpp"
#include "cli/sam3_host/census.hpp"
#include "cli/sam3_host/checkpoint.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/plate_staging.hpp"
#include "cli/sam3_host/qc_settings.hpp"
#include "cli/sam3_host/residency.hpp"
#include "cli/sam3_host/result_caches.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/shell_build.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace nn = models::nn;
namespace sam3 = models::sam3;
namespace tensors = models::runtime::tensors;
namespace cli = app::cli;
using Clock = std::chrono::steady_clock;

constexpr double MIB = 1048576.0;

// Whole mebibytes, halves to even.
std::string whole_mb(std::int64_t bytes) {
  return std::to_string(static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / MIB)));
}

std::string mode_text(const std::optional<std::string>& mode) { return mode ? *mode : "None"; }

}  // namespace

// Remembers which host tensors hold a model's weights, so a later move to RAM can point back at
// them without copying from the card. Keeping the parameter itself, not just its address, stops
// the address from being reused by another tensor while the entry lives.
struct RamOriginals {
  // By the parameter's identity: the parameter itself, and the host tensor that
  // held its data when the entry was made (sharing that storage).
  std::map<const c10::TensorImpl*, std::pair<at::Tensor, at::Tensor>> entries;
};

// Counts parameters and buffers but not the modules' memo caches, which clear_device_caches()
// counts. No model counts as 0 bytes.
std::int64_t _weights_bytes(const nn::Module* model) {
  if (model == nullptr) return 0;
  std::int64_t bytes = 0;
  for (const auto& [name, tensor] : model->named_parameters()) bytes += tensor.numel() * tensor.element_size();
  for (const auto& [name, tensor] : model->named_buffers()) bytes += tensor.numel() * tensor.element_size();
  return bytes;
}

Residency::Residency(std::filesystem::path checkpoint_dir, int max_num_objects, double output_prob_thresh,
                     const ServerOutside& outside, const VideoSessions& sessions, ResultCaches& caches)
    : checkpoint_dir_(std::move(checkpoint_dir)),
      max_num_objects_(max_num_objects),
      output_prob_thresh_(output_prob_thresh),
      outside_(outside),
      sessions_(sessions),
      caches_(caches) {}

Residency::~Residency() = default;

sam3::Sam3VideoModel* Residency::video_model() const {
  return video_predictor_ ? video_predictor_->model.get() : nullptr;
}

const sam3::TrackerModel* Residency::tracker_model() const {
  const sam3::Sam3VideoModel* model = video_model();
  return model && model->tracker ? model->tracker->model.get() : nullptr;
}

// Replaces all four members, so one left empty in `models` is cleared. current_mode_ and
// _tracker_built_with stay as they were.
void Residency::use_models(IdleModel models) {
  image_model_ = std::move(models.image_model);
  processor_ = std::move(models.processor);
  video_predictor_ = std::move(models.video_predictor);
  _size_gate = std::move(models.size_gate);
}

// New values are merged over earlier ones and kept, so they reach a model that ensure_model()
// loads later as well as the one in place.
void Residency::add_model_overrides(const Json& parameters) {
  for (const auto& [name, value] : parameters.items()) _model_overrides[name] = value;
  apply_pending_model_overrides();
}

// The number goes into the tracker when it is built. A change therefore drops a shelved tracker,
// while a live one keeps its old number and, as long as the two differ, is refused by
// may_keep_idle_model() at a switch.
void Residency::set_max_num_objects(int value) {
  if (value == max_num_objects_) return;
  max_num_objects_ = value;
  forget_idle_tracker();
}

void Residency::set_output_prob_thresh(double value) {
  if (value == output_prob_thresh_) return;
  output_prob_thresh_ = value;
  forget_idle_tracker();
}

// The RAM record is cleared only when a shelved tracker was really dropped; otherwise the record
// under this name may belong to the live predictor, which shares the key.
void Residency::forget_idle_tracker() {
  if (shelf_.drop("video_track")) shelf_.set_ram_originals("video_predictor", nullptr);
}

std::pair<bool, std::int64_t> Residency::ram_has_room(std::int64_t needed) const {
  const std::int64_t share = outside_.free_ram_share();
  return {needed <= share, share};
}

// Applies the stored overrides to the tracker and returns those that took. Names the model does
// not have stay stored for a later load. It has to run after a load, since a newly built model
// knows nothing of them.
Json Residency::apply_pending_model_overrides() {
  Json overrides = _model_overrides.is_object() ? _model_overrides : Json::object();
  const Json qc = _qc_experiment_mode();
  // The per-user setting wins over a stored override. It is written to the copy alone, so taking
  // it out of the file brings the stored value back at the next call.
  if (const Json* fill = json::find(qc, "fill_hole_area")) overrides["fill_hole_area"] = values::to_int(*fill);
  const Json applied = cli::sam3_model_settings::apply_model_parameters(video_predictor_.get(), overrides);
  for (const auto& [name, value] : applied.items()) {
    debug("SAM3 tracker.model." + name + " = " + values::str(value));
  }
  std::vector<std::string> missing;
  for (const auto& [name, value] : overrides.items()) {
    if (!applied.contains(name)) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  if (!missing.empty() && video_predictor_) {
    debug("WARN: current SAM3 model chain has no attributes " + values::repr(Json(missing)) +
          "; overrides remain pending");
  }
  return applied;
}

// Empties the memo maps of the modules of both active models and returns the bytes that were on
// the card; tensors in RAM are cleared too but not counted.
std::int64_t Residency::clear_device_caches() {
  std::int64_t freed = 0;
  for (nn::Module* model : {static_cast<nn::Module*>(image_model_.get()), static_cast<nn::Module*>(video_model())}) {
    if (model == nullptr) continue;
    for (nn::Module* module : model->modules()) {
      std::optional<nn::TensorMap>& cache = module->cache();
      if (!cache || cache->empty()) continue;
      for (const auto& [key, tensor] : *cache) {
        if (tensor.defined() && tensors::is_card(tensor)) freed += tensor.numel() * tensor.element_size();
      }
      cache->clear();
    }
  }
  return freed;
}

std::vector<std::string> Residency::move_active_models(const std::string& device) {
  std::vector<std::string> moved;
  if (image_model_) {
    move_weights("image_model", *image_model_, device);
    moved.emplace_back("image_model");
  }
  if (video_predictor_ && video_predictor_->model) {
    move_weights("video_predictor", *video_predictor_->model, device);
    moved.emplace_back("video_predictor");
  }
  return moved;
}

// Moves a model's weights, sparing the copy down from the card when their RAM originals are known.
// On the way up the card gets copies and the originals stay in RAM; on the way down each recorded
// weight is pointed back at its original. Without a record the module is moved as a whole. This
// relies on weights staying unchanged on the card: a changed one is noticed only with the verify
// switch on.
void Residency::move_weights(const std::string& name, nn::Module& module, const std::string& device) {
  const bool to_ram = device == "cpu";
  std::shared_ptr<RamOriginals> originals = shelf_.ram_originals(name);
  // Keeping the originals means the weights take RAM as well as card memory, so they must fit the
  // free share. If they do not, clearing the local pointer is enough: the branch below then drops
  // the shelf's record and moves the module plainly.
  if (originals && !originals->entries.empty() && !to_ram) {
    const auto [fits, share] = ram_has_room(_weights_bytes(&module));
    if (!fits) {
      debug(name + ": RAM original given up, " + whole_mb(share) + " MB of free-RAM share");
      originals = nullptr;
    }
  }
  const bool verify = outside_.switches.verify_ram_original;
  if (!originals || originals->entries.empty()) {
    shelf_.set_ram_originals(name, nullptr);
    module.to(device);
  } else {
    std::vector<std::string> differing;
    // One upload per parameter: a parameter met twice gets the same card tensor, so shared weights
    // stay shared.
    std::map<const c10::TensorImpl*, at::Tensor> sent;
    module.apply_conversion([&](const at::Tensor& tensor) -> at::Tensor {
      const auto found = originals->entries.find(tensor.unsafeGetTensorImpl());
      if (found == originals->entries.end() ||
          found->second.first.unsafeGetTensorImpl() != tensor.unsafeGetTensorImpl()) {
        // Whatever has no entry is copied; a buffer would be among these, as the record made below
        // lists parameters alone.
        return tensors::to_device(tensor, device);
      }
      const at::Tensor& host_copy = found->second.second;
      if (!to_ram) {
        auto held = sent.find(tensor.unsafeGetTensorImpl());
        if (held == sent.end()) {
          held = sent.emplace(tensor.unsafeGetTensorImpl(), tensors::to_device(host_copy, device)).first;
        }
        return held->second;
      }
      // The check uploads the original and compares on the weight's own device, so it takes extra
      // memory there for one weight at a time. A weight that differs is copied down as it is now,
      // keeping the changed values instead of the old ones.
      if (verify && tensors::device_of(tensor) != tensors::device_of(host_copy)) {
        const at::Tensor up = tensors::to_device(host_copy, tensors::device_of(tensor));
        if (!(tensor.sizes().equals(up.sizes()) && at::equal(tensor, up))) {
          differing.push_back(text::tuple_text(tensor.sizes()));
          return tensors::to_device(tensor, device);
        }
      }
      return host_copy;
    });
    if (!differing.empty()) {
      const std::vector<std::string> first(differing.begin(),
                                           differing.begin() + std::min<std::size_t>(4, differing.size()));
      debug("WARN: " + name + ": " + std::to_string(differing.size()) +
            " weights on the card differed from their RAM original: [" + text::join(first, ", ") + "]");
    } else if (verify && to_ram) {
      debug(name + ": " + std::to_string(originals->entries.size()) +
            " weights on the card equal their RAM originals");
    }
  }
  // Recorded after the move, when the parameters lie in RAM. variable_data() gives a second tensor
  // over the same storage, so it still holds the host data after the parameter itself is turned to
  // the card.
  if (to_ram && outside_.switches.keep_ram_original) {
    auto fresh = std::make_shared<RamOriginals>();
    for (const auto& [param_name, parameter] : module.named_parameters()) {
      fresh->entries.emplace(parameter.unsafeGetTensorImpl(),
                             std::make_pair(parameter, parameter.variable_data()));
    }
    shelf_.set_ram_originals(name, std::move(fresh));
  }
}

// Puts the image tower on a TensorRT plan if one can be had; otherwise the model goes on with
// torch. Refusals and errors set _tower_plan_refused so later calls return at once. The exception
// is a build that is not allowed yet: that leaves the flag alone, and a later call tries again.
void Residency::ensure_tower_plan(const Reporter& say) {
  sam3::Sam3VideoModel* model = video_model();
  if (model == nullptr || _tower_plan_refused || cli::sam3_exact_paths::tower_plan_of(*model)) return;
  try {
    const std::optional<std::string> checkpoint = _resolve_checkpoint(checkpoint_dir_);
    if (!checkpoint || checkpoint->empty()) {
      _tower_plan_refused = true;
      return;
    }
    const std::int64_t size = model->image_size;
    const Json& necks = cli::sam3_exact_paths::NECKS;
    const Clock::time_point start = Clock::now();
    std::shared_ptr<cli::tower_plan::Plan> plan =
        outside_.existing_plan(*checkpoint, model->detector->device(), size, necks);
    if (!plan && !outside_.may_build(cli::tower_plan::MODEL)) {
      debug("SAM3 image tower: on torch (acceleration not prepared yet)");
      return;
    }
    if (!plan) {
      plan = outside_.build_plan(*model->detector->backbone, *checkpoint, say, size, necks);
      if (!plan) {
        _tower_plan_refused = true;
        debug("SAM3 image tower: on torch (no TensorRT plan)");
        return;
      }
    }
    if (cli::sam3_exact_paths::use_tower_plan(*model, plan)) {
      debug(fmt::format("SAM3 image tower: on its TensorRT plan ({:.2f}s to have it)", clock::seconds_since(start)));
      return;
    }
    plan->close();
    _tower_plan_refused = true;
    debug("SAM3 image tower: on torch (the plan does not fit this model)");
  } catch (const std::exception& e) {
    _tower_plan_refused = true;
    debug("SAM3 image tower: on torch (" + kind_of(e) + ": " + e.what() + ")");
  }
}

void Residency::drop_tower_plan() {
  sam3::Sam3VideoModel* model = video_model();
  if (model == nullptr) return;
  const std::shared_ptr<cli::tower_plan::Plan> plan = cli::sam3_exact_paths::tower_plan_of(*model);
  if (!plan) return;
  // Detached before it is closed, so the model does not hold a closed plan; the local pointer
  // keeps it alive until then. A failing close is logged and the drop still counts.
  cli::sam3_exact_paths::use_tower_plan(*model, nullptr);
  try {
    plan->close();
  } catch (const std::exception& e) {
    debug(std::string("SAM3 image tower: plan close failed: ") + e.what());
  }
}

// Frees the card but keeps the models built. current_mode_ stays set and _parked is raised, so
// ensure_model() for the same mode only has to call resume_from_cpu(). The result caches, plate
// store and frame feed are given up.
Json Residency::park_on_cpu() {
  drop_tower_plan();
  const std::int64_t copied_before = tensors::census().to_host_bytes;
  const std::vector<std::string> moved = move_active_models("cpu");
  // What the RAM originals did not spare.
  debug(fmt::format("SAM3 park: {} bytes copied from the card", tensors::census().to_host_bytes - copied_before));
  const std::int64_t freed = clear_device_caches();
  caches_.forget_all();
  _release_plate_store();
  cli::sam3_frame_feed::close_all();
  _parked = true;
  cleanup();
  return {{"moved", moved}, {"cache_bytes_freed", freed}};
}

// Moves the active models to the host's device and returns the seconds it took. The tower plan
// dropped at parking is not brought back here; ensure_tower_plan() does that.
double Residency::resume_from_cpu() {
  const Clock::time_point start = Clock::now();
  move_active_models(outside_.device_type);
  _parked = false;
  const double elapsed = clock::seconds_since(start);
  debug(fmt::format("SAM3 models back on the card in {:.2f}s (were parked in RAM)", elapsed));
  return elapsed;
}

// Decides whether the model of `mode` goes to the shelf, with the reason for the log either way.
// An unknown mode finds no model and is refused as nothing built.
std::pair<bool, std::string> Residency::may_keep_idle_model(const std::string& mode) const {
  if (!outside_.switches.keep_idle_model) return {false, "switched off"};
  if (sessions_.active()) return {false, "a video session is open"};
  const nn::Module* model = nullptr;
  if (mode == "image_text") model = image_model_.get();
  if (mode == "video_track" && video_predictor_) model = video_predictor_->model.get();
  if (model == nullptr) return {false, "nothing built"};
  // A tracker carries the numbers it was built with. Built with 16 and 0.5, it is refused once the
  // limit is set to 8, because taking it back later would bring the old limit.
  if (mode == "video_track" &&
      _tracker_built_with != std::make_optional(std::make_pair(max_num_objects_, output_prob_thresh_))) {
    return {false, "built with other numbers"};
  }
  const std::int64_t need = _weights_bytes(model);
  const auto [fits, share] = ram_has_room(need);
  if (fits) return {true, whole_mb(need) + " MB"};
  return {false, whole_mb(need) + " MB of weights against " + whole_mb(share) + " MB of free-RAM share"};
}

// Shelves the current model if allowed, then unloads. The shelf entry shares ownership of the
// model, which is why the resets in unload() do not destroy it; a model not shelved loses this
// owner there.
void Residency::leave_mode() {
  drop_tower_plan();
  if (current_mode_) {
    const std::string mode = *current_mode_;
    const auto [keep, reason] = may_keep_idle_model(mode);
    if (keep) {
      move_active_models("cpu");
      clear_device_caches();
      IdleModel entry;
      if (mode == "image_text") {
        entry.image_model = image_model_;
        entry.processor = processor_;
      } else {
        entry.video_predictor = video_predictor_;
        entry.size_gate = _size_gate;
      }
      shelf_.keep(mode, std::move(entry));
      debug("SAM3 " + mode + " model kept in host RAM (" + reason + ")");
    } else {
      debug("SAM3 " + mode + " model dropped at the switch: " + reason);
    }
  }
  unload(/*keep_idle=*/true);
}

// Takes the entry off the shelf and makes it active. The members must be set before
// resume_from_cpu(), which moves whatever is active. Setting current_mode_ is left to the caller;
// false means nothing was shelved and the active models are untouched.
bool Residency::take_idle_model(const std::string& mode) {
  const std::optional<IdleModel> entry = shelf_.take(mode);
  if (!entry) return false;
  if (mode == "image_text") {
    image_model_ = entry->image_model;
    processor_ = entry->processor;
  } else {
    video_predictor_ = entry->video_predictor;
    _size_gate = entry->size_gate;
  }
  resume_from_cpu();
  return true;
}

// Lets go of the active models and, unless keep_idle is set, of the shelf too. The tower plan goes
// first because it is found through the video model, which is reset a few lines on.
void Residency::unload(bool keep_idle) {
  drop_tower_plan();
  if (!keep_idle) shelf_.clear();
  image_model_.reset();
  processor_.reset();
  video_predictor_.reset();
  _size_gate.reset();
  current_mode_.reset();
  // Has to follow the resets and the shelving: a RAM record holds the parameters themselves and
  // would keep a dropped model's weights in memory.
  shelf_.keep_only_shelved_originals();
  _parked = false;
  caches_.forget_all();
  _release_plate_store();
  cli::sam3_frame_feed::close_all();
  cli::sam3_frame_feed::release();
  cleanup();
}

// Makes `mode` resident. The same mode returns at once, resumed if parked. Otherwise the current
// mode is left first, so the two sets of weights do not share the card, and then the shelf is
// tried before a build. current_mode_ is set only after success; a build that throws leaves it
// empty and the next call starts over.
void Residency::ensure_model(const std::string& mode) {
  if (mode != "image_text" && mode != "video_track") {
    throw ValueError("unknown mode " + text::repr(mode) + " (modes: 'image_text', 'video_track')");
  }
  if (current_mode_ == mode) {
    if (_parked) resume_from_cpu();
    return;
  }
  if (!_card_capped) {
    _card_capped = true;
    outside_.cap_card();
  }
  // Copied because leave_mode() clears current_mode_, and the second census line still names the
  // old mode.
  const std::optional<std::string> left = current_mode_;
  log_vram_census("before unloading " + mode_text(left));
  leave_mode();
  log_vram_census("after unloading " + mode_text(left) + ", before " + mode);
  if (take_idle_model(mode)) {
    current_mode_ = mode;
    apply_pending_model_overrides();
    debug("Model loaded: " + mode + " (from host RAM), max_num_objects=" + std::to_string(max_num_objects_));
    log_vram_census("after loading " + mode);
    return;
  }
  const std::optional<std::string> checkpoint = _resolve_checkpoint(checkpoint_dir_);
  const sam3::Package& package = sam3_package(outside_.component_lookup);
  if (mode == "image_text") {
    const Clock::time_point start = Clock::now();
    image_model_ = build_image_model(package, checkpoint);
    debug(fmt::format("image model built in {:.2f}s", clock::seconds_since(start)));
    processor_ = package.make_processor(image_model_);
  } else {
    const Clock::time_point start = Clock::now();
    video_predictor_ = build_video_predictor(package, checkpoint,
                                             {{"version", "sam3.1"},
                                              {"max_num_objects", max_num_objects_},
                                              {"default_output_prob_thresh", output_prob_thresh_},
                                              {"use_fa3", false},
                                              {"use_rope_real", false}});
    _tracker_built_with = std::make_pair(max_num_objects_, output_prob_thresh_);
    debug(fmt::format("video predictor built in {:.2f}s", clock::seconds_since(start)));
    const Json baseline = cli::sam3_model_settings::apply_video_runtime_profile(*video_predictor_, false);
    debug("SAM3 video runtime baseline: " + values::str(baseline));
    sam3::Sam3VideoModel& tracker = *video_predictor_->model;
    if (!cli::sam3_frame_guard::install_external_frame_guard(tracker)) {
      debug("WARNING: SAM3 pre-frame VRAM guard hook was not installed; falling back to post-yield guard");
    }
    debug("SAM3 backbone-only frame features installed=" + values::str(cli::sam3_exact_paths::install(tracker)));
    debug("SAM3 frame feed installed=" + values::str(cli::sam3_frame_feed::install()));
    debug("SAM3 shared memory installed=" + values::str(cli::sam3_shared_memory::install(tracker)));
    if (cli::sam3_object_score_guard::guard_enabled()) {
      const bool installed = cli::sam3_object_score_guard::install_object_presence_guard(
          tracker, [](long long count, long long px) {
            debug("presence guard: cleared " + std::to_string(count) + " stray mask(s) under " +
                  std::to_string(px) + "px");
          });
      debug("SAM3 object presence guard installed=" + values::str(installed));
    }
    _size_gate = cli::sam3_size_gate::install(tracker);
    debug("SAM3 size gate installed=" + values::str(_size_gate != nullptr));
    debug("SAM3 one-object overlap rule installed=" + values::str(cli::sam3_overlap_rule::install(tracker)));
    tracker.use_stateless_refinement = false;
    debug("use_stateless_refinement=False (SAM3 has remove_object signature bug)");
  }
  current_mode_ = mode;
  // Comes after the runtime baseline applied above, so an override wins over it.
  apply_pending_model_overrides();
  debug("Model loaded: " + mode + ", max_num_objects=" + std::to_string(max_num_objects_));
  log_vram_census("after loading " + mode);
}

}  // namespace twk::sam3_host

namespace twk::sam3_host {
namespace {

// The start of the storage, not of the view, so slices of one tensor give the same key and match
// the address of its card block. 0 means no storage.
std::uintptr_t storage_of(const at::Tensor& tensor) {
  return tensor.has_storage() ? reinterpret_cast<std::uintptr_t>(tensor.storage().data_ptr().get()) : 0;
}

// The graph of what the server holds: models as module trees (each module's
// parameter, buffer and memo maps), the shelf's entries; then every card block
// nothing of it reached.
class GraphBuilder {
 public:
  explicit GraphBuilder(ObjectGraph& graph) : graph_(graph) {}

  void tensor(const at::Tensor& value, std::size_t referrer) {
    if (!value.defined()) return;
    const std::uintptr_t storage = storage_of(value);
    graph_.add({.kind = CensusNode::Kind::Tensor,
                .type_name = "Tensor",
                .on_card = models::runtime::tensors::is_card(value),
                .storage = storage,
                .bytes = value.numel() * static_cast<std::int64_t>(value.element_size())},
               referrer);
    reached_.insert(storage);
  }

  void tensors(const models::nn::OrderedMap<at::Tensor>& held, std::size_t module) {
    if (held.size() == 0) return;
    const std::size_t map = graph_.add({.kind = CensusNode::Kind::Map, .type_name = "dict"}, module);
    for (const auto& [name, value] : held) tensor(value, map);
  }

  void module(models::nn::Module& root, std::size_t referrer) {
    // A module met again adds no second node, so a shared module stands under its first referrer
    // and a cycle would end here.
    if (!visited_.insert(&root).second) return;
    const std::size_t self = graph_.add({.kind = CensusNode::Kind::Other, .type_name = root.type_name()}, referrer);
    tensors(root.parameters_map(), self);
    tensors(root.buffers_map(), self);
    if (root.cache() && !root.cache()->empty()) {
      const std::size_t memo = graph_.add({.kind = CensusNode::Kind::Map, .type_name = "dict"}, self);
      for (const auto& [key, value] : *root.cache()) tensor(value, memo);
    }
    for (const auto& [name, child] : root.children_map()) {
      if (child) module(*child, self);
    }
  }

  void predictor(const models::sam3::Sam3VideoPredictor& value, std::size_t referrer) {
    const std::size_t self =
        graph_.add({.kind = CensusNode::Kind::Other, .type_name = "Sam3VideoPredictor"}, referrer);
    if (value.model) module(*value.model, self);
  }

  // Must run after the models are walked, as it reports the card blocks missing from reached_.
  // These nodes get no referrer.
  void unreached_blocks() {
    for (const models::runtime::LiveBlock& block : models::runtime::live_blocks()) {
      const auto address = reinterpret_cast<std::uintptr_t>(block.address);
      if (reached_.contains(address)) continue;
      graph_.add({.kind = CensusNode::Kind::Tensor,
                  .type_name = "Tensor",
                  .on_card = true,
                  .storage = address,
                  .bytes = static_cast<std::int64_t>(block.size)});
    }
  }

 private:
  ObjectGraph& graph_;
  std::set<std::uintptr_t> reached_;
  std::set<const models::nn::Module*> visited_;
};

}  // namespace

ObjectGraph Residency::census_graph() const {
  ObjectGraph graph;
  GraphBuilder builder(graph);
  const std::size_t server = graph.add({.kind = CensusNode::Kind::Other, .type_name = "SAM3Server"});
  if (image_model_) builder.module(*image_model_, server);
  if (video_predictor_) builder.predictor(*video_predictor_, server);
  if (!shelf_.idle().empty()) {
    const std::size_t shelf = graph.add({.kind = CensusNode::Kind::Map, .type_name = "dict"}, server);
    for (const auto& [mode, idle] : shelf_.idle()) {
      const std::size_t entry = graph.add({.kind = CensusNode::Kind::Map, .type_name = "dict"}, shelf);
      if (idle.image_model) builder.module(*idle.image_model, entry);
      if (idle.video_predictor) builder.predictor(*idle.video_predictor, entry);
    }
  }
  builder.unreached_blocks();
  return graph;
}

// Does nothing with the switch off or no card. The clock starts before the graph is built, so the
// time census_lines() can read includes the walk. A failure is logged and does not disturb the
// load or unload around it.
void Residency::log_vram_census(std::string_view label) const {
  if (!outside_.switches.vram_census || !models::runtime::device_present()) return;
  const Clock::time_point start = Clock::now();
  try {
    for (const std::string& line : census_lines(census_graph(), label, [&] { return clock::seconds_since(start); })) {
      debug(line);
    }
  } catch (const std::exception& e) {
    debug(std::string("[VRAM CENSUS] failed: ") + e.what());
  }
}

}  // namespace twk::sam3_host
