#pragma once
// The weight initialisers our models call, by name, through one process-wide
// table whose entries a build scope may replace (zero fills while a model is
// built only to be overwritten by its checkpoint) and put back. Each works in
// place on its tensor with gradient recording off and returns the tensor.
// LibTorch has no trunc_normal_; ours draws until every value lies in [a, b].

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace at {
class Tensor;
}

namespace twk::models::nn::init {

// The arguments an initialiser may read; each ignores those it has no use for.
struct InitArgs {
  double mean = 0.0;
  double std = 1.0;
  double a = -2.0;  // lower bound (trunc_normal_, uniform_); kaiming's slope
  double b = 2.0;   // upper bound (trunc_normal_, uniform_)
  double gain = 1.0;
};

using Initialiser = std::function<at::Tensor(at::Tensor tensor, const InitArgs& args)>;

// The names the table starts with, in this order: "trunc_normal_", "normal_",
// "uniform_", "kaiming_uniform_", "kaiming_normal_", "xavier_uniform_",
// "xavier_normal_", "orthogonal_", "zeros_", "ones_".
// An entry may be empty: a name the runtime lacks.
std::map<std::string, Initialiser, std::less<>>& table();

// Runs the table's entry; RuntimeError naming it when it is absent or empty.
at::Tensor apply(std::string_view name, at::Tensor tensor, const InitArgs& args = {});

// The defaults the table starts with.
at::Tensor trunc_normal_(at::Tensor tensor, const InitArgs& args);
at::Tensor normal_(at::Tensor tensor, const InitArgs& args);
at::Tensor uniform_(at::Tensor tensor, const InitArgs& args);
at::Tensor kaiming_uniform_(at::Tensor tensor, const InitArgs& args);
at::Tensor kaiming_normal_(at::Tensor tensor, const InitArgs& args);
at::Tensor xavier_uniform_(at::Tensor tensor, const InitArgs& args);
at::Tensor xavier_normal_(at::Tensor tensor, const InitArgs& args);
at::Tensor orthogonal_(at::Tensor tensor, const InitArgs& args);
at::Tensor zeros_(at::Tensor tensor, const InitArgs& args);
at::Tensor ones_(at::Tensor tensor, const InitArgs& args);

}  // namespace twk::models::nn::init
