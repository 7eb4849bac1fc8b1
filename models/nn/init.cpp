/*
 * Fills weight tensors in place by an initialiser's name: apply() looks the name up in table() and
 * calls the entry with the tensor and its arguments. The entries share one InitArgs but read it
 * differently: `a` is a lower limit for the uniform and truncated draws and a leaky ReLU's slope
 * for the kaiming ones. Gradient recording is off while they write, since autograd refuses
 * in-place changes to a leaf that requires gradients.
 */
#include "models/nn/init.hpp"

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <cmath>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::models::nn::init {
namespace {

// Inputs and outputs of a weight, as its first two dimensions and the rest give them.
std::pair<double, double> fans(const at::Tensor& tensor) {
  if (tensor.dim() < 2) {
    throw ValueError("fan in and fan out need a tensor of at least two dimensions");
  }
  // A 64 x 3 x 7 x 7 weight has 49 values per kernel, so 147 inputs and 3136 outputs.
  const double receptive = tensor.dim() > 2 ? static_cast<double>(tensor[0][0].numel()) : 1.0;
  return {static_cast<double>(tensor.size(1)) * receptive,
          static_cast<double>(tensor.size(0)) * receptive};
}

// kaiming's gain for a leaky ReLU of slope `a` (0: a ReLU).
double leaky_gain(double a) { return std::sqrt(2.0 / (1.0 + a * a)); }

}  // namespace

std::map<std::string, Initialiser, std::less<>>& table() {
  // Built on first use, so it does not depend on the order in which files' statics start. Callers
  // get the map itself, and what they change in it holds for later apply() calls.
  static std::map<std::string, Initialiser, std::less<>> held = {
      {"trunc_normal_", &trunc_normal_},     {"normal_", &normal_},
      {"uniform_", &uniform_},               {"kaiming_uniform_", &kaiming_uniform_},
      {"kaiming_normal_", &kaiming_normal_}, {"xavier_uniform_", &xavier_uniform_},
      {"xavier_normal_", &xavier_normal_},   {"orthogonal_", &orthogonal_},
      {"zeros_", &zeros_},                   {"ones_", &ones_},
  };
  return held;
}

at::Tensor apply(std::string_view name, at::Tensor tensor, const InitArgs& args) {
  const auto& entries = table();
  const auto found = entries.find(name);
  if (found == entries.end() || !found->second) {
    throw RuntimeError("the weight initialiser " + text::repr(name) + " is not available");
  }
  return found->second(std::move(tensor), args);
}

// A placeholder without storage (a shell build's) has nothing to draw: every
// initialiser leaves it as it is.

at::Tensor trunc_normal_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  tensor.normal_(args.mean, args.std);
  // Values outside [a, b] are drawn again until none is left.
  for (int round = 0; round < 64; ++round) {
    // The limits are plain values, not multiples of the deviation: with a mean of 0, a deviation
    // of 0.02 and limits of -2 and 2, they lie 100 deviations out.
    const at::Tensor outside = tensor.lt(args.a).logical_or(tensor.gt(args.b));
    if (!outside.any().item<bool>()) return tensor;
    // masked_scatter_ takes values from the front of its source, so a source of the tensor's size
    // has enough for any mask.
    tensor.masked_scatter_(outside, at::empty_like(tensor).normal_(args.mean, args.std));
  }
  // After 64 rounds, as when the limits lie far from the mean, leftovers are pinned to the nearer
  // limit.
  return tensor.clamp_(args.a, args.b);
}

at::Tensor normal_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  return tensor.normal_(args.mean, args.std);
}

at::Tensor uniform_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  return tensor.uniform_(args.a, args.b);
}

at::Tensor kaiming_uniform_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  // A uniform draw within ±bound has a deviation of bound / sqrt(3), hence the 3. Slope 0 and 600
  // inputs give a bound of 0.1.
  const double bound = leaky_gain(args.a) * std::sqrt(3.0 / fans(tensor).first);
  return tensor.uniform_(-bound, bound);
}

at::Tensor kaiming_normal_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  return tensor.normal_(0.0, leaky_gain(args.a) / std::sqrt(fans(tensor).first));
}

at::Tensor xavier_uniform_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  const auto [in, out] = fans(tensor);
  // The same factor of 3 over the mean of both fans: gain 1 with 300 in and 300 out gives 0.1.
  const double bound = args.gain * std::sqrt(6.0 / (in + out));
  return tensor.uniform_(-bound, bound);
}

at::Tensor xavier_normal_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  const auto [in, out] = fans(tensor);
  return tensor.normal_(0.0, args.gain * std::sqrt(2.0 / (in + out)));
}

at::Tensor orthogonal_(at::Tensor tensor, const InitArgs& args) {
  if (tensor.is_meta()) return tensor;
  if (tensor.dim() < 2) throw ValueError("orthogonal_ needs a tensor of at least two dimensions");
  at::NoGradGuard no_grad;
  const std::int64_t rows = tensor.size(0);
  const std::int64_t cols = tensor.numel() / rows;
  at::Tensor flat = at::empty({rows, cols}, tensor.options()).normal_(0.0, 1.0);
  // True for a wide matrix, despite the name. Reduced QR yields orthonormal columns only up to the
  // row count, so a 64 x 147 matrix is factored as 147 x 64 and turned back, which makes its rows
  // orthonormal.
  const bool tall = rows < cols;
  if (tall) flat = flat.t();
  auto [q, r] = at::linalg_qr(flat);
  // Flipping each column by the sign on r's diagonal removes the factorisation's own choice of
  // signs, which would otherwise bias the draw.
  q = q * at::diagonal(r).sign();
  if (tall) q = q.t();
  tensor.view({rows, cols}).copy_(q).mul_(args.gain);
  return tensor;
}

at::Tensor zeros_(at::Tensor tensor, const InitArgs& /*args*/) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  return tensor.zero_();
}

at::Tensor ones_(at::Tensor tensor, const InitArgs& /*args*/) {
  if (tensor.is_meta()) return tensor;
  at::NoGradGuard no_grad;
  return tensor.fill_(1.0);
}

}  // namespace twk::models::nn::init
