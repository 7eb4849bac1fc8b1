#pragma once
// The fast build of the SAM 3 models and its scopes. A shell build registers
// every parameter as a storage-less placeholder on the meta device and makes
// every state load adopt the checkpoint's tensors, so no weight is allocated or
// initialised only to be overwritten; what the checkpoint lacked is then
// filled with zeros and named. Each scope replaces process-wide entries (the
// module base's slots, the initialiser table, a class's device move) and puts
// back exactly what it found when it ends, also while unwinding. The weight
// scopes act only on the thread that opened them; on another thread the
// entries behave as before.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/nn/init.hpp"
#include "models/nn/module.hpp"

namespace twk::models::sam3 {
class Sam3ImageModel;
class Sam3VideoPredictor;
struct Package;
}  // namespace twk::models::sam3

namespace twk::sam3_host {

// While open, the initialisers of THROWAWAY_INIT_FILLERS zero their tensor on
// the owner thread; a name the table lacks (or holds empty) is skipped.
class SkipThrowawayWeightInit {
 public:
  SkipThrowawayWeightInit();
  ~SkipThrowawayWeightInit();
  SkipThrowawayWeightInit(const SkipThrowawayWeightInit&) = delete;
  SkipThrowawayWeightInit& operator=(const SkipThrowawayWeightInit&) = delete;

 private:
  std::vector<std::pair<std::string, models::nn::init::Initialiser>> remembered_;
};

// While open, registration on the owner thread leaves a meta placeholder, and a
// state load on it assigns (whatever it was asked) with placeholders kept off.
class ShellBuild {
 public:
  ShellBuild();
  ~ShellBuild();
  ShellBuild(const ShellBuild&) = delete;
  ShellBuild& operator=(const ShellBuild&) = delete;

 private:
  models::nn::Slots remembered_;
};

// While open, the class's device move leaves its instances where they are, on
// every thread; afterwards the class has exactly the move it had (or none).
class Stationary {
 public:
  explicit Stationary(std::string_view type_name);
  ~Stationary();
  Stationary(const Stationary&) = delete;
  Stationary& operator=(const Stationary&) = delete;

 private:
  std::string type_name_;
  std::optional<models::nn::ToFn> own_;
};

// Gives every parameter and buffer still on the meta device zeros in host
// memory (a parameter without gradient), and returns their dotted names:
// parameters first, then buffers, each in enumeration order.
std::vector<std::string> _materialise_unfilled(models::nn::Module& model);

// The image model from the checkpoint: the shell build first (at most
// MAX_UNFILLED_KEYS entries left for zeros), else, after one warning line, the
// plain build with throwaway initialisers zeroed. The refusal of a missing
// checkpoint comes first and is not caught.
std::shared_ptr<models::sam3::Sam3ImageModel> build_image_model(const models::sam3::Package& package,
                                                               const std::optional<std::string>& ckpt);

// The video predictor from the checkpoint with the named options handed to the
// package unchanged: the shell build first (nothing may be left unfilled),
// else, after one warning line, the plain build.
std::shared_ptr<models::sam3::Sam3VideoPredictor> build_video_predictor(
    const models::sam3::Package& package, const std::optional<std::string>& ckpt, const Json& options);

// A failure as the parent's diagnostics quote it: RuntimeError('text').
std::string error_repr(const std::exception& error);

}  // namespace twk::sam3_host
