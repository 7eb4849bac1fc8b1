/*
 * Gives a tree of modules its dotted-name enumeration, registration, state loading, conversion and
 * device moves. The listings rest on one depth-first walk order, and a path built going down by
 * joined is taken apart again by owner_of when a load needs the map entry behind a name. Tensors
 * are told apart by their TensorImpl, so tied ones count once in a listing. Registering a
 * parameter and loading a state pass through slots(), and a device move asks class_to_slots() for
 * each module before falling back to default_to.
 */
#include "models/nn/module.hpp"

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/runtime/torch/tensors.hpp"

namespace twk::models::nn {
namespace {

using Named = std::vector<std::pair<std::string, Tensor>>;

// The root has an empty prefix, so its own entries get no leading dot: "" and "weight" give
// "weight", "block" and "proj" give "block.proj".
std::string joined(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// Walks the tree depth first, own entries before children's, each module once.
void collect(const Module& module, const std::string& prefix, bool buffers,
             std::set<const c10::TensorImpl*>& seen, std::set<const Module*>& visited, Named& out) {
  // Marking the module before descending also ends the walk if a module is reachable from itself.
  if (!visited.insert(&module).second) return;
  const OrderedMap<Tensor>& own = buffers ? module.buffers_map() : module.parameters_map();
  for (const auto& [name, tensor] : own) {
    // An undefined tensor is held but never listed, so a state load neither fills it nor reports
    // it missing. The seen set spans the whole tree, which is what folds a weight tied across two
    // modules into its first name.
    if (!tensor.defined() || !seen.insert(tensor.unsafeGetTensorImpl()).second) continue;
    out.emplace_back(joined(prefix, name), tensor);
  }
  for (const auto& [name, child] : module.children_map()) {
    if (child) collect(*child, joined(prefix, name), buffers, seen, visited, out);
  }
}

// The module that holds `dotted`'s last part, and that part.
std::pair<Module*, std::string> owner_of(Module& root, const std::string& dotted) {
  // For "block.proj" the loop steps into child "block" and leaves "proj"; a name without a dot
  // stays with root. A path through a child that is not held throws from child().
  Module* module = &root;
  std::string rest = dotted;
  for (std::size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
    module = &module->child(rest.substr(0, dot));
    rest = rest.substr(dot + 1);
  }
  return {module, rest};
}

std::string listed(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back(text::repr(name));
  return "[" + text::join(quoted, ", ") + "]";
}

std::string shape_text(c10::IntArrayRef sizes) {
  std::vector<std::string> parts;
  for (const std::int64_t size : sizes) parts.push_back(std::to_string(size));
  return "[" + text::join(parts, ", ") + "]";
}

}  // namespace

void Module::register_parameter(const std::string& name, Tensor tensor, bool requires_grad) {
  slots().register_parameter(*this, name, std::move(tensor), requires_grad);
}

// Buffers go straight into the map, so a replaced registration slot does not see them.
void Module::register_buffer(const std::string& name, Tensor tensor) {
  buffers_.set(name, std::move(tensor));
}

Module& Module::child(std::string_view name) const {
  const std::shared_ptr<Module>* held = children_.find(name);
  // A name held with a null pointer is refused just like a name that is not held.
  if (held == nullptr || !*held) {
    throw RuntimeError(type_name_ + " has no submodule " + text::repr(name));
  }
  return **held;
}

LoadResult Module::load_state_dict(const StateDict& state, bool strict, bool assign) {
  return slots().load_state_dict(*this, state, strict, assign);
}

std::vector<std::pair<std::string, Tensor>> Module::named_parameters() const {
  std::set<const c10::TensorImpl*> seen;
  std::set<const Module*> visited;
  Named out;
  collect(*this, "", false, seen, visited, out);
  return out;
}

std::vector<std::pair<std::string, Tensor>> Module::named_buffers() const {
  std::set<const c10::TensorImpl*> seen;
  std::set<const Module*> visited;
  Named out;
  collect(*this, "", true, seen, visited, out);
  return out;
}

std::vector<std::pair<std::string, Module*>> Module::named_modules() {
  std::vector<std::pair<std::string, Module*>> out;
  std::set<const Module*> visited;
  // A std::function rather than a plain lambda, because the walk has to call itself. Its order
  // matches collect's, so module paths and tensor names line up.
  std::function<void(Module&, const std::string&)> walk = [&](Module& module,
                                                              const std::string& prefix) {
    if (!visited.insert(&module).second) return;
    out.emplace_back(prefix, &module);
    for (auto& [name, child] : module.children_map()) {
      if (child) walk(*child, joined(prefix, name));
    }
  };
  walk(*this, "");
  return out;
}

std::vector<Module*> Module::modules() {
  std::vector<Module*> out;
  for (const auto& [name, module] : named_modules()) out.push_back(module);
  return out;
}

void Module::apply_conversion(const std::function<Tensor(const Tensor&)>& fn) {
  // Parameters usually require gradients; without the guard, fn's work on them would be recorded
  // in the autograd graph.
  at::NoGradGuard no_grad;
  // A tensor held under two names is converted once and held again by both.
  std::map<const c10::TensorImpl*, Tensor> converted_buffers;
  std::set<const c10::TensorImpl*> converted_parameters;
  for (Module* module : modules()) {
    for (auto& [name, parameter] : module->parameters_map()) {
      if (!parameter.defined()) continue;
      if (!converted_parameters.insert(parameter.unsafeGetTensorImpl()).second) continue;
      Tensor data = fn(parameter);
      // A conversion with nothing to do may hand back the same tensor, and then there is no data
      // to swap. Otherwise set_data puts the new data under the old TensorImpl, so handles taken
      // earlier, an optimiser's for instance, see the converted values.
      if (data.unsafeGetTensorImpl() != parameter.unsafeGetTensorImpl()) {
        parameter.set_data(data);
      }
    }
    for (auto& [name, buffer] : module->buffers_map()) {
      if (!buffer.defined()) continue;
      const c10::TensorImpl* key = buffer.unsafeGetTensorImpl();
      auto done = converted_buffers.find(key);
      // Later holders of the same buffer find the first result here, so buffers that were shared
      // stay shared after the conversion.
      if (done == converted_buffers.end()) done = converted_buffers.emplace(key, fn(buffer)).first;
      buffer = done->second;
    }
  }
}

Module& Module::to(std::string_view device) {
  for (Module* module : modules()) {
    const auto& classes = class_to_slots();
    const auto own = classes.find(module->type_name());
    // An entry holding an empty function counts as no entry. Neither branch needs to recurse,
    // since modules() already lists the whole tree.
    if (own != classes.end() && own->second) {
      own->second(*module, device);
    } else {
      default_to(*module, device);
    }
  }
  return *this;
}

Module& Module::train(bool on) {
  for (Module* module : modules()) module->training_ = on;
  return *this;
}

Slots& slots() {
  // Built on first call, so modules made during static initialisation find the defaults in place.
  static Slots held{&default_register_parameter, &default_load_state_dict};
  return held;
}

void default_register_parameter(Module& module, const std::string& name, Tensor tensor,
                                bool requires_grad) {
  // A dot separates levels in a path, and owner_of splits on it, so a parameter name holding one
  // could not be found again. The check comes before the tensor's flag or the map is touched.
  if (name.empty() || name.find('.') != std::string::npos) {
    throw ValueError("parameter name " + text::repr(name) + " must be non-empty and hold no '.'");
  }
  // The flag belongs to the shared TensorImpl: registering a tied tensor again sets it for every
  // holder. An undefined tensor carries no flag and is stored as it is.
  if (tensor.defined()) tensor.requires_grad_(requires_grad);
  module.parameters_map().set(name, std::move(tensor));
}

LoadResult default_load_state_dict(Module& module, const StateDict& state, bool strict,
                                   bool assign) {
  LoadResult result;
  // Parameters come before buffers, which fixes the order of missing_keys. A tensor held under two
  // names is known by its first only, so an entry under the second counts as unexpected.
  Named own = module.named_parameters();
  const Named buffers = module.named_buffers();
  own.insert(own.end(), buffers.begin(), buffers.end());
  std::set<std::string> known;
  for (const auto& [name, tensor] : own) {
    known.insert(name);
    if (!state.contains(name)) result.missing_keys.push_back(name);
  }
  for (const auto& [name, tensor] : state) {
    if (!known.contains(name)) result.unexpected_keys.push_back(name);
  }
  if (strict && (!result.missing_keys.empty() || !result.unexpected_keys.empty())) {
    std::string message = "Error(s) in loading state_dict for " + module.type_name() + ":";
    if (!result.missing_keys.empty()) message += " Missing key(s): " + listed(result.missing_keys) + ".";
    if (!result.unexpected_keys.empty()) {
      message += " Unexpected key(s): " + listed(result.unexpected_keys) + ".";
    }
    throw RuntimeError(message);
  }
  // Shapes are all compared before the first write, so a mismatch leaves the module unchanged even
  // when strict is off. Names absent from the state are passed over; only a non-strict load gets
  // here with any.
  for (const auto& [name, tensor] : own) {
    const auto given = state.find(name);
    if (given == state.end()) continue;
    if (!given->second.sizes().equals(tensor.sizes())) {
      throw RuntimeError("size mismatch for " + name + ": the checkpoint holds " +
                         shape_text(given->second.sizes()) + ", the model " +
                         shape_text(tensor.sizes()));
    }
  }
  // Autograd refuses an in-place copy into a leaf that requires gradients while recording is on.
  at::NoGradGuard no_grad;
  for (const auto& [name, tensor] : own) {
    const auto given = state.find(name);
    if (given == state.end()) continue;
    // The pairs in own are handles, and assigning to one would not change the module, so the entry
    // itself is looked up again.
    auto [owner, last] = owner_of(module, name);
    if (Tensor* parameter = owner->parameters_map().find(last)) {
      if (assign) {
        // The model decides what is trainable, so the adopted tensor takes the replaced
        // parameter's flag. It is the state dict's own tensor, so the flag shows there too.
        const bool grad = parameter->requires_grad();
        Tensor adopted = given->second;
        adopted.requires_grad_(grad);
        *parameter = adopted;
      } else {
        // copy_ converts to the parameter's own dtype and device, which therefore survive the
        // load.
        parameter->copy_(given->second);
      }
    } else if (Tensor* buffer = owner->buffers_map().find(last)) {
      if (assign) {
        *buffer = given->second;
      } else {
        buffer->copy_(given->second);
      }
    }
  }
  return result;
}

std::map<std::string, ToFn, std::less<>>& class_to_slots() {
  static std::map<std::string, ToFn, std::less<>> held;
  return held;
}

void default_to(Module& module, std::string_view device) {
  at::NoGradGuard no_grad;
  // A placeholder without storage (a shell build's) has no data to move.
  for (auto& [name, parameter] : module.parameters_map()) {
    if (!parameter.defined() || parameter.is_meta()) continue;
    Tensor moved = runtime::tensors::to_device(parameter, device);
    // As in apply_conversion, a parameter keeps its TensorImpl, while a buffer below is replaced
    // by the moved tensor.
    if (moved.unsafeGetTensorImpl() != parameter.unsafeGetTensorImpl()) parameter.set_data(moved);
  }
  for (auto& [name, buffer] : module.buffers_map()) {
    if (buffer.defined() && !buffer.is_meta()) buffer = runtime::tensors::to_device(buffer, device);
  }
}

}  // namespace twk::models::nn
