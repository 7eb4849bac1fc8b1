// How the host makes a mode resident and lets it go: the model overrides and
// device caches, the weight moves with their RAM originals, the tower plan,
// the park and resume, the idle-model shelf, the unload, the mode switch, the
// load command and the card-memory log.

#include <ATen/ATen.h>

#include <chrono>
#include <cmath>
#include <limits>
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
#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/progress_texts.hpp"
#include "cli/sam3_host/census.hpp"
#include "cli/sam3_host/checkpoint.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/qc_settings.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/shell_build.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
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
namespace protocol = app::engine_host::protocol;
using Clock = std::chrono::steady_clock;

constexpr double MIB = 1048576.0;

// Whole mebibytes, halves to even.
std::string whole_mb(std::int64_t bytes) {
  return std::to_string(static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / MIB)));
}

std::string mode_text(const std::optional<std::string>& mode) { return mode ? *mode : "None"; }

}  // namespace

struct RamOriginals {
  // By the parameter's identity: the parameter itself, and the host tensor that
  // held its data when the entry was made (sharing that storage).
  std::map<const c10::TensorImpl*, std::pair<at::Tensor, at::Tensor>> entries;
};

std::int64_t _weights_bytes(const nn::Module* model) {
  if (model == nullptr) return 0;
  std::int64_t bytes = 0;
  for (const auto& [name, tensor] : model->named_parameters()) bytes += tensor.numel() * tensor.element_size();
  for (const auto& [name, tensor] : model->named_buffers()) bytes += tensor.numel() * tensor.element_size();
  return bytes;
}

std::pair<bool, std::int64_t> SAM3Server::_ram_has_room(std::int64_t needed) const {
  const std::int64_t share = outside_.free_ram_share();
  return {needed <= share, share};
}

Json SAM3Server::_apply_pending_model_overrides() {
  Json overrides = _model_overrides.is_object() ? _model_overrides : Json::object();
  const Json qc = _qc_experiment_mode();
  if (const Json* fill = json::find(qc, "fill_hole_area")) overrides["fill_hole_area"] = values::to_int(*fill);
  const Json applied = cli::sam3_model_settings::apply_model_parameters(video_predictor.get(), overrides);
  for (const auto& [name, value] : applied.items()) {
    debug("SAM3 tracker.model." + name + " = " + values::str(value));
  }
  std::vector<std::string> missing;
  for (const auto& [name, value] : overrides.items()) {
    if (!applied.contains(name)) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  if (!missing.empty() && video_predictor) {
    debug("WARN: current SAM3 model chain has no attributes " + values::repr(Json(missing)) +
          "; overrides remain pending");
  }
  return applied;
}

std::int64_t SAM3Server::_clear_device_caches() {
  std::int64_t freed = 0;
  for (nn::Module* model : {static_cast<nn::Module*>(image_model.get()),
                            static_cast<nn::Module*>(video_predictor ? video_predictor->model.get() : nullptr)}) {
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

std::vector<std::string> SAM3Server::_move_active_models(const std::string& device) {
  std::vector<std::string> moved;
  if (image_model) {
    _move_weights("image_model", *image_model, device);
    moved.emplace_back("image_model");
  }
  if (video_predictor && video_predictor->model) {
    _move_weights("video_predictor", *video_predictor->model, device);
    moved.emplace_back("video_predictor");
  }
  return moved;
}

void SAM3Server::_move_weights(const std::string& name, nn::Module& module, const std::string& device) {
  const bool to_ram = device == "cpu";
  std::shared_ptr<RamOriginals> originals = shelf_.ram_originals(name);
  if (originals && !originals->entries.empty() && !to_ram) {
    const auto [fits, share] = _ram_has_room(_weights_bytes(&module));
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
    std::map<const c10::TensorImpl*, at::Tensor> sent;
    module.apply_conversion([&](const at::Tensor& tensor) -> at::Tensor {
      const auto found = originals->entries.find(tensor.unsafeGetTensorImpl());
      if (found == originals->entries.end() ||
          found->second.first.unsafeGetTensorImpl() != tensor.unsafeGetTensorImpl()) {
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
  if (to_ram && outside_.switches.keep_ram_original) {
    auto fresh = std::make_shared<RamOriginals>();
    for (const auto& [param_name, parameter] : module.named_parameters()) {
      fresh->entries.emplace(parameter.unsafeGetTensorImpl(),
                             std::make_pair(parameter, parameter.variable_data()));
    }
    shelf_.set_ram_originals(name, std::move(fresh));
  }
}

void SAM3Server::_ensure_tower_plan(const Reporter& say) {
  sam3::Sam3VideoModel* model = video_predictor ? video_predictor->model.get() : nullptr;
  if (model == nullptr || _tower_plan_refused || cli::sam3_exact_paths::tower_plan_of(*model)) return;
  try {
    const std::optional<std::string> checkpoint = _resolve_checkpoint(checkpoint_dir);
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

void SAM3Server::_drop_tower_plan() {
  sam3::Sam3VideoModel* model = video_predictor ? video_predictor->model.get() : nullptr;
  if (model == nullptr) return;
  const std::shared_ptr<cli::tower_plan::Plan> plan = cli::sam3_exact_paths::tower_plan_of(*model);
  if (!plan) return;
  cli::sam3_exact_paths::use_tower_plan(*model, nullptr);
  try {
    plan->close();
  } catch (const std::exception& e) {
    debug(std::string("SAM3 image tower: plan close failed: ") + e.what());
  }
}

Json SAM3Server::_park_on_cpu() {
  _drop_tower_plan();
  const std::int64_t copied_before = tensors::census().to_host_bytes;
  const std::vector<std::string> moved = _move_active_models("cpu");
  // What the RAM originals did not spare.
  debug(fmt::format("SAM3 park: {} bytes copied from the card", tensors::census().to_host_bytes - copied_before));
  const std::int64_t freed = _clear_device_caches();
  _invalidate_result_caches();
  _release_plate_store();
  cli::sam3_frame_feed::close_all();
  _parked = true;
  cleanup();
  return {{"moved", moved}, {"cache_bytes_freed", freed}};
}

double SAM3Server::_resume_from_cpu() {
  const Clock::time_point start = Clock::now();
  _move_active_models(outside_.device_type);
  _parked = false;
  const double elapsed = clock::seconds_since(start);
  debug(fmt::format("SAM3 models back on the card in {:.2f}s (were parked in RAM)", elapsed));
  return elapsed;
}

std::pair<bool, std::string> SAM3Server::_may_keep_idle_model(const std::string& mode) const {
  if (!outside_.switches.keep_idle_model) return {false, "switched off"};
  if (sessions_.active()) return {false, "a video session is open"};
  const nn::Module* model = nullptr;
  if (mode == "image_text") model = image_model.get();
  if (mode == "video_track" && video_predictor) model = video_predictor->model.get();
  if (model == nullptr) return {false, "nothing built"};
  if (mode == "video_track" &&
      _tracker_built_with != std::make_optional(std::make_pair(max_num_objects, output_prob_thresh))) {
    return {false, "built with other numbers"};
  }
  const std::int64_t need = _weights_bytes(model);
  const auto [fits, share] = _ram_has_room(need);
  if (fits) return {true, whole_mb(need) + " MB"};
  return {false, whole_mb(need) + " MB of weights against " + whole_mb(share) + " MB of free-RAM share"};
}

void SAM3Server::_leave_mode() {
  _drop_tower_plan();
  if (current_mode) {
    const std::string mode = *current_mode;
    const auto [keep, reason] = _may_keep_idle_model(mode);
    if (keep) {
      _move_active_models("cpu");
      _clear_device_caches();
      IdleModel entry;
      if (mode == "image_text") {
        entry.image_model = image_model;
        entry.processor = processor;
      } else {
        entry.video_predictor = video_predictor;
        entry.size_gate = _size_gate;
      }
      shelf_.keep(mode, std::move(entry));
      debug("SAM3 " + mode + " model kept in host RAM (" + reason + ")");
    } else {
      debug("SAM3 " + mode + " model dropped at the switch: " + reason);
    }
  }
  _unload(/*keep_idle=*/true);
}

bool SAM3Server::_take_idle_model(const std::string& mode) {
  const std::optional<IdleModel> entry = shelf_.take(mode);
  if (!entry) return false;
  if (mode == "image_text") {
    image_model = entry->image_model;
    processor = entry->processor;
  } else {
    video_predictor = entry->video_predictor;
    _size_gate = entry->size_gate;
  }
  _resume_from_cpu();
  return true;
}

void SAM3Server::_unload(bool keep_idle) {
  _drop_tower_plan();
  if (!keep_idle) shelf_.clear();
  image_model.reset();
  processor.reset();
  video_predictor.reset();
  _size_gate.reset();
  current_mode.reset();
  shelf_.keep_only_shelved_originals();
  _parked = false;
  _invalidate_result_caches();
  _release_plate_store();
  cli::sam3_frame_feed::close_all();
  cli::sam3_frame_feed::release();
  cleanup();
}

void SAM3Server::_ensure_model(const std::string& mode) {
  if (mode != "image_text" && mode != "video_track") {
    throw ValueError("unknown mode " + text::repr(mode) + " (modes: 'image_text', 'video_track')");
  }
  if (current_mode == mode) {
    if (_parked) _resume_from_cpu();
    return;
  }
  if (!_card_capped) {
    _card_capped = true;
    outside_.cap_card();
  }
  const std::optional<std::string> left = current_mode;
  log_vram_census("before unloading " + mode_text(left));
  _leave_mode();
  log_vram_census("after unloading " + mode_text(left) + ", before " + mode);
  if (_take_idle_model(mode)) {
    current_mode = mode;
    _apply_pending_model_overrides();
    debug("Model loaded: " + mode + " (from host RAM), max_num_objects=" + std::to_string(max_num_objects));
    log_vram_census("after loading " + mode);
    return;
  }
  const std::optional<std::string> checkpoint = _resolve_checkpoint(checkpoint_dir);
  const sam3::Package& package = sam3_package(outside_.component_lookup);
  if (mode == "image_text") {
    const Clock::time_point start = Clock::now();
    image_model = build_image_model(package, checkpoint);
    debug(fmt::format("image model built in {:.2f}s", clock::seconds_since(start)));
    processor = package.make_processor(image_model);
  } else {
    const Clock::time_point start = Clock::now();
    video_predictor = build_video_predictor(package, checkpoint,
                                            {{"version", "sam3.1"},
                                             {"max_num_objects", max_num_objects},
                                             {"default_output_prob_thresh", output_prob_thresh},
                                             {"use_fa3", false},
                                             {"use_rope_real", false}});
    _tracker_built_with = std::make_pair(max_num_objects, output_prob_thresh);
    debug(fmt::format("video predictor built in {:.2f}s", clock::seconds_since(start)));
    const Json baseline = cli::sam3_model_settings::apply_video_runtime_profile(*video_predictor, false);
    debug("SAM3 video runtime baseline: " + values::str(baseline));
    sam3::Sam3VideoModel& tracker = *video_predictor->model;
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
  current_mode = mode;
  _apply_pending_model_overrides();
  debug("Model loaded: " + mode + ", max_num_objects=" + std::to_string(max_num_objects));
  log_vram_census("after loading " + mode);
}

void SAM3Server::handle_load_model(const Json& req_id, const LoadModelRequest& req) {
  const std::string mode = req.mode.is_null()     ? "image_text"
                           : req.mode.is_string() ? req.mode.get<std::string>()
                                                  : json::dumps(req.mode);
  // The tracker holds at least one object; its count is an int.
  constexpr options::Range OBJECT_LIMIT{.low = 1, .high = std::numeric_limits<int>::max()};
  const std::pair<int, double> before{max_num_objects, output_prob_thresh};
  if (!req.max_num_objects.is_null()) {
    max_num_objects = static_cast<int>(options::whole_in(req.max_num_objects, "max_num_objects", OBJECT_LIMIT));
  }
  if (!req.output_prob_thresh.is_null()) {
    output_prob_thresh = options::number_in(req.output_prob_thresh, "output_prob_thresh", PROBABILITY);
  }
  if (before != std::make_pair(max_num_objects, output_prob_thresh)) {
    if (shelf_.drop("video_track")) shelf_.set_ram_originals("video_predictor", nullptr);
  }
  _respond(protocol::progress(req_id, 0, 1, app::progress_texts::WAKING_TRACKER));
  _ensure_model(mode);
  if (req.prepare_tower_plan && mode == "video_track") {
    _ensure_tower_plan(_build_reporter(req_id, 1));
  }
  _respond(protocol::response(
      req_id, true,
      {{"mode", mode}, {"max_num_objects", max_num_objects}, {"output_prob_thresh", output_prob_thresh}}));
}

void SAM3Server::log_vram(std::string_view label) const {
  if (!VRAM_LOG_ENABLED || !models::runtime::device_present()) return;
  debug(fmt::format("[VRAM] {}: allocated={:.2f}GB reserved={:.2f}GB", label,
                    static_cast<double>(models::runtime::memory_allocated()) / GIB,
                    static_cast<double>(models::runtime::memory_reserved()) / GIB));
}

}  // namespace twk::sam3_host

namespace twk::sam3_host {
namespace {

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

ObjectGraph SAM3Server::census_graph() const {
  ObjectGraph graph;
  GraphBuilder builder(graph);
  const std::size_t server = graph.add({.kind = CensusNode::Kind::Other, .type_name = "SAM3Server"});
  if (image_model) builder.module(*image_model, server);
  if (video_predictor) builder.predictor(*video_predictor, server);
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

void SAM3Server::log_vram_census(std::string_view label) const {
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
