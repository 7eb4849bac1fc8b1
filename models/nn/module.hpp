#pragma once
// twk_nn: the module base of our models, on LibTorch's tensors. LibTorch's own
// module class cannot serve the segmentation host: its registration throws on a
// name it holds, its buffers are out of reach, it has no state load, and no
// class's device move can be switched off for a while. Here every one of those
// is ours:
//
// - A module holds ordered maps of parameters, buffers and children whose
//   entries can be replaced in place; its type name says what it is.
// - register_parameter and load_state_dict go through process-wide slots
//   (slots()), so a build scope can make registration shape-only or a state
//   load adopt the file's tensors, and put the defaults back afterwards.
// - to(device) goes through a per-class slot (class_to_slots(), keyed by
//   type_name()), which a scope can set to "stay" for one class.
// - Weight initialisers are called by name through init.hpp's table.
//
// Models are trees of these modules computed with LibTorch's functional ops;
// LibTorch's built-in layers are never used, since no slot reaches them.
// Parameters are tensors that carry their gradient flag; a tensor's identity is
// its TensorImpl, kept across device moves by apply_conversion.

#include <ATen/core/Tensor.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::models::nn {

using Tensor = at::Tensor;
// A state dict: dotted names to tensors, as a checkpoint gives them.
using StateDict = std::map<std::string, Tensor>;
using TensorMap = std::map<std::string, Tensor>;

// Entries in the order they were first set; setting a held name replaces its
// value where it stands.
template <class V>
class OrderedMap {
 public:
  V* find(std::string_view name) {
    for (auto& [key, value] : entries_) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  const V* find(std::string_view name) const {
    return const_cast<OrderedMap*>(this)->find(name);
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void set(const std::string& name, V value) {
    if (V* held = find(name)) {
      *held = std::move(value);
    } else {
      entries_.emplace_back(name, std::move(value));
    }
  }
  // False when the name is not held.
  bool erase(std::string_view name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == name) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
};

// What a state load did not match: the module's names the state dict lacked,
// and the state dict's names the module does not have, each in name order of
// the module's enumeration (missing) and of the state dict (unexpected).
struct LoadResult {
  std::vector<std::string> missing_keys;
  std::vector<std::string> unexpected_keys;
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  explicit Module(std::string type_name) : type_name_(std::move(type_name)) {}
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The class's name, which keys its device-move slot.
  const std::string& type_name() const noexcept { return type_name_; }

  // This module's own entries (not its children's).
  OrderedMap<Tensor>& parameters_map() noexcept { return parameters_; }
  const OrderedMap<Tensor>& parameters_map() const noexcept { return parameters_; }
  OrderedMap<Tensor>& buffers_map() noexcept { return buffers_; }
  const OrderedMap<Tensor>& buffers_map() const noexcept { return buffers_; }
  OrderedMap<std::shared_ptr<Module>>& children_map() noexcept { return children_; }
  const OrderedMap<std::shared_ptr<Module>>& children_map() const noexcept { return children_; }

  // Through slots().register_parameter: the default sets the tensor's gradient
  // flag and holds it under `name` (replacing what was there).
  void register_parameter(const std::string& name, Tensor tensor, bool requires_grad = true);
  // Holds `tensor` as a buffer under `name`.
  void register_buffer(const std::string& name, Tensor tensor);
  template <class M>
  std::shared_ptr<M> register_module(const std::string& name, std::shared_ptr<M> child) {
    children_.set(name, child);
    return child;
  }
  // The child under `name`; RuntimeError naming it when there is none.
  Module& child(std::string_view name) const;

  // Through slots().load_state_dict: the default matches the state dict's names
  // to named_parameters() and named_buffers(), copies each value into the
  // module's tensor (or, with `assign`, holds the state dict's tensor itself),
  // and with `strict` refuses any missing or unexpected name before anything
  // changes, listing them (RuntimeError). A shape that differs is refused
  // naming the entry.
  LoadResult load_state_dict(const StateDict& state, bool strict = true, bool assign = false);

  // Dotted names from this module: its own entries first, then each child's in
  // order; a tensor held under two names is listed once, under the first.
  std::vector<std::pair<std::string, Tensor>> named_parameters() const;
  std::vector<std::pair<std::string, Tensor>> named_buffers() const;
  // This module and every module below it, each once, with its dotted path
  // ("" for this one).
  std::vector<std::pair<std::string, Module*>> named_modules();
  std::vector<Module*> modules();

  // Every parameter and buffer of the tree through `fn`: a parameter keeps its
  // identity (its data is replaced), a buffer is replaced by the result. Each
  // tensor is converted once, however many names it has.
  void apply_conversion(const std::function<Tensor(const Tensor&)>& fn);
  // Moves the tree to "cuda" (the card) or "cpu" through the card layer: each
  // module through its class's slot when class_to_slots() has one, else
  // through default_to. Returns this module.
  Module& to(std::string_view device);

  Module& eval() { return train(false); }
  Module& train(bool on = true);
  bool is_training() const noexcept { return training_; }

  // A memo of tensors a module computes once per device (a positional grid);
  // none for modules that keep no memo.
  std::optional<TensorMap>& cache() noexcept { return cache_; }

 private:
  std::string type_name_;
  OrderedMap<Tensor> parameters_;
  OrderedMap<Tensor> buffers_;
  OrderedMap<std::shared_ptr<Module>> children_;
  bool training_ = true;
  std::optional<TensorMap> cache_;
};

using RegisterParameterFn =
    std::function<void(Module& module, const std::string& name, Tensor tensor, bool requires_grad)>;
using LoadStateDictFn = std::function<LoadResult(Module& module, const StateDict& state,
                                                 bool strict, bool assign)>;

// The process-wide entries every module goes through. Replaced without a lock:
// whoever replaces one puts back exactly what it found (a scope, on one thread).
struct Slots {
  RegisterParameterFn register_parameter;
  LoadStateDictFn load_state_dict;
};
Slots& slots();
// The defaults the slots start with.
void default_register_parameter(Module& module, const std::string& name, Tensor tensor,
                                bool requires_grad);
LoadResult default_load_state_dict(Module& module, const StateDict& state, bool strict, bool assign);

// A class's own device move, called for each module of that class in place of
// default_to (children are still visited by Module::to).
using ToFn = std::function<void(Module& module, std::string_view device)>;
// By type name; a class "defines its own to" when it has an entry.
std::map<std::string, ToFn, std::less<>>& class_to_slots();
// Moves the module's own parameters and buffers with the card layer's
// to_device (parameters keep their identity); placeholders without storage
// stay where they are.
void default_to(Module& module, std::string_view device);

}  // namespace twk::models::nn
