/*
 * Builds models with meta placeholders for parameters, lets the checkpoint load put real tensors
 * in their place, then zeroes what is still a placeholder and judges whether the result is usable.
 * Both builders follow one order: refuse a missing checkpoint, build inside a ShellBuild scope,
 * close it, materialise, count the unfilled names, and on a std::exception log a warning and build
 * plainly. The scopes swap entries in process-wide tables and restore what they found, so
 * overlapping scopes on the same entry must close in reverse order of opening.
 */
#include "cli/sam3_host/shell_build.hpp"

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <algorithm>

#include "cli/sam3_host/checkpoint.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace nn = models::nn;
namespace sam3 = models::sam3;

// Keeps the shape, dtype and layout and changes the device alone, so a later load can still
// compare shapes although no storage exists.
at::Tensor meta_like(const at::Tensor& tensor) {
  return at::empty(tensor.sizes(), tensor.options().device(at::kMeta));
}

// The module holding `dotted`'s last part, and that part.
std::pair<nn::Module*, std::string> owner_of(nn::Module& root, const std::string& dotted) {
  // For "a.b.weight" the walk steps to child a, then to its child b, and returns b with "weight";
  // a name without a dot returns the root itself.
  nn::Module* module = &root;
  std::string rest = dotted;
  for (std::size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
    module = &module->child(rest.substr(0, dot));
    rest = rest.substr(dot + 1);
  }
  return {module, rest};
}

// Wraps a builder so that it loads no checkpoint of its own: the two load options are overwritten
// whatever the caller passed, and options that are not an object start from an empty one.
sam3::VideoModelBuilder tracker_half(sam3::VideoModelBuilder plainly) {
  return [plainly = std::move(plainly)](const Json& options) {
    Json amended = options.is_object() ? options : Json::object();
    amended["checkpoint_path"] = nullptr;
    amended["load_from_HF"] = false;
    // Must stay open across the call below, because a device move of a meta placeholder has no
    // data to copy and would fail.
    const Stationary stay(sam3::VIDEO_DEMO_CLASS);
    return plainly(amended);
  };
}

}  // namespace

SkipThrowawayWeightInit::SkipThrowawayWeightInit() {
  const std::thread::id owner = std::this_thread::get_id();
  auto& table = nn::init::table();
  for (const std::string_view name : THROWAWAY_INIT_FILLERS) {
    const auto found = table.find(name);
    // An empty entry is passed over as well, since the replacement calls the old function on other
    // threads.
    if (found == table.end() || !found->second) continue;
    remembered_.emplace_back(std::string(name), found->second);
    found->second = [owner, replaced = found->second](at::Tensor tensor, const nn::init::InitArgs& args) {
      if (std::this_thread::get_id() != owner) return replaced(std::move(tensor), args);
      // A meta tensor has no storage to zero.
      if (tensor.is_meta()) return tensor;
      // Autograd rejects an in-place write to a leaf that requires gradient, so recording is off
      // for the fill.
      at::NoGradGuard no_grad;
      tensor.zero_();
      return tensor;
    };
  }
}

SkipThrowawayWeightInit::~SkipThrowawayWeightInit() {
  for (auto& [name, initialiser] : remembered_) nn::init::table()[name] = std::move(initialiser);
}

ShellBuild::ShellBuild() : remembered_(nn::slots()) {
  const std::thread::id owner = std::this_thread::get_id();
  // Both replacements share this flag through the pointer, so the load can switch placeholders off
  // for registrations that happen inside it. Each tests the thread first, which leaves the flag to
  // the owner thread without a lock.
  auto empty = std::make_shared<bool>(true);
  nn::slots().register_parameter = [owner, empty, registered = remembered_.register_parameter](
                                       nn::Module& module, const std::string& name,
                                       nn::Tensor tensor, bool requires_grad) {
    // The original registration runs first, so its own handling of the name and tensor still
    // applies before the stored entry is swapped.
    registered(module, name, std::move(tensor), requires_grad);
    if (std::this_thread::get_id() != owner || !*empty) return;
    nn::Tensor* held = module.parameters_map().find(name);
    if (held == nullptr || !held->defined()) return;
    // A new meta tensor does not require gradient, so the setting is carried over by hand.
    const bool grad = held->requires_grad();
    nn::Tensor placeholder = meta_like(*held);
    placeholder.requires_grad_(grad);
    *held = placeholder;
  };
  nn::slots().load_state_dict = [owner, empty, load = remembered_.load_state_dict](
                                    nn::Module& module, const nn::StateDict& state, bool strict,
                                    bool assign) {
    if (std::this_thread::get_id() != owner) return load(module, state, strict, assign);
    // Saving the old value instead of setting true afterwards keeps nested loads right: an inner
    // load finds false and leaves false for the outer one.
    const bool was = *empty;
    *empty = false;
    try {
      // Copying into a meta tensor would drop the data, so the checkpoint's tensor has to replace
      // the placeholder.
      nn::LoadResult result = load(module, state, strict, /*assign=*/true);
      *empty = was;
      return result;
    } catch (...) {
      *empty = was;
      throw;
    }
  };
}

ShellBuild::~ShellBuild() {
  nn::slots().register_parameter = std::move(remembered_.register_parameter);
  nn::slots().load_state_dict = std::move(remembered_.load_state_dict);
}

Stationary::Stationary(std::string_view type_name) : type_name_(type_name) {
  auto& classes = nn::class_to_slots();
  // An empty own_ records that the class had no entry, which tells the destructor to erase instead
  // of restore.
  if (const auto found = classes.find(type_name_); found != classes.end()) own_ = found->second;
  classes[type_name_] = [](nn::Module&, std::string_view) {};
}

Stationary::~Stationary() {
  auto& classes = nn::class_to_slots();
  if (own_) {
    classes[type_name_] = std::move(*own_);
  } else {
    classes.erase(type_name_);
  }
}

std::vector<std::string> _materialise_unfilled(nn::Module& model) {
  std::vector<std::string> unfilled;
  for (const auto& [name, tensor] : model.named_parameters()) {
    if (tensor.is_meta()) unfilled.push_back(name);
  }
  for (const auto& [name, tensor] : model.named_buffers()) {
    if (tensor.is_meta()) unfilled.push_back(name);
  }
  // Names are gathered before anything is replaced. Each placeholder is then exchanged in its
  // owner's map, as it has no storage to fill in place; the new tensor keeps shape and dtype.
  at::NoGradGuard no_grad;
  for (const std::string& name : unfilled) {
    auto [owner, last] = owner_of(model, name);
    if (nn::Tensor* parameter = owner->parameters_map().find(last)) {
      *parameter = at::zeros(parameter->sizes(), at::TensorOptions().dtype(parameter->scalar_type()));
    } else if (nn::Tensor* buffer = owner->buffers_map().find(last)) {
      *buffer = at::zeros(buffer->sizes(), at::TensorOptions().dtype(buffer->scalar_type()));
    } else {
      throw RuntimeError(owner->type_name() + " holds no tensor " + text::repr(last));
    }
  }
  return unfilled;
}

std::string error_repr(const std::exception& error) {
  return kind_of(error) + "(" + text::repr(std::string_view(error.what())) + ")";
}

std::shared_ptr<sam3::Sam3ImageModel> build_image_model(const sam3::Package& package,
                                                        const std::optional<std::string>& ckpt) {
  _refuse_without_checkpoint(ckpt);
  try {
    std::shared_ptr<sam3::Sam3ImageModel> model;
    {
      const ShellBuild shell;
      // Built for the CPU so that the move to the card can wait until no placeholder is left.
      model = package.build_sam3_image_model(
          {{"device", "cpu"}, {"checkpoint_path", *ckpt}, {"load_from_HF", false}});
    }
    const std::vector<std::string> unfilled = _materialise_unfilled(*model);
    // This throw is caught below, so too many missing keys lead to the plain build and not to a
    // failed request.
    if (unfilled.size() > static_cast<std::size_t>(MAX_UNFILLED_KEYS)) {
      throw RuntimeError("shell build filled almost nothing: " + std::to_string(unfilled.size()) +
                         " keys absent from the checkpoint (expected at most " +
                         std::to_string(MAX_UNFILLED_KEYS) + ")");
    }
    if (!unfilled.empty()) {
      debug("image model: " + std::to_string(unfilled.size()) +
            " keys absent from the checkpoint, zeroed: " + values::repr(Json(unfilled)));
    }
    // Has to follow the materialising step, since meta tensors cannot be moved with their
    // contents.
    if (models::runtime::device_present()) model->to("cuda");
    model->eval();
    return model;
  } catch (const std::exception& e) {
    debug("WARN: shell build of the image model failed (" + error_repr(e) +
          "); falling back to the plain build");
  }
  // The shell scope has already unwound here, so this build allocates real weights; the zeroing
  // scope lasts until the call has returned.
  const SkipThrowawayWeightInit zeroed;
  return package.build_sam3_image_model({{"checkpoint_path", *ckpt}, {"load_from_HF", false}});
}

std::shared_ptr<sam3::Sam3VideoPredictor> build_video_predictor(const sam3::Package& package,
                                                               const std::optional<std::string>& ckpt,
                                                               const Json& options) {
  _refuse_without_checkpoint(ckpt);
  try {
    std::shared_ptr<sam3::Sam3VideoPredictor> predictor;
    {
      const ShellBuild shell;
      // A reference to the package's own entry: the wrapper is seen by whoever calls through it,
      // so both the normal and the throwing path must put the original back.
      sam3::VideoModelBuilder& entry = *package.build_sam3_multiplex_video_model;
      const sam3::VideoModelBuilder plainly = entry;
      entry = tracker_half(plainly);
      try {
        predictor = package.build_sam3_predictor(ckpt, options);
      } catch (...) {
        entry = plainly;
        throw;
      }
      entry = plainly;
    }
    const std::vector<std::string> unfilled = _materialise_unfilled(*predictor->model);
    if (!unfilled.empty()) {
      // Names at most six keys to keep the line short: nine unfilled keys show the first six, two
      // show both.
      const std::vector<std::string> first(unfilled.begin(),
                                           unfilled.begin() + std::min<std::size_t>(6, unfilled.size()));
      throw RuntimeError("shell build left " + std::to_string(unfilled.size()) + " keys unfilled (" +
                         values::repr(Json(first)) +
                         "); this build has no zero-init to match, so they would be wrong rather than slow");
    }
    return predictor;
  } catch (const std::exception& e) {
    debug("WARN: shell build of the video predictor failed (" + error_repr(e) +
          "); falling back to the plain build");
  }
  // No zeroing scope is opened here, so the initialisers do their normal work.
  return package.build_sam3_predictor(ckpt, options);
}

}  // namespace twk::sam3_host
