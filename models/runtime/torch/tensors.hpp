#pragma once
// Tensors on the card (twk_torch, the LibTorch half of the card layer). On the
// real card a card tensor is a CUDA tensor. On the simulated card it is a
// LibTorch CPU tensor whose storage is a CardBlock, so the card's accounting
// sees every byte and a reference a host forgets stays counted.

#include <c10/core/ScalarType.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "models/runtime/safetensors.hpp"

namespace at {
class Tensor;
}

namespace twk::models::runtime::tensors {

// The tensor on "cuda" (the card) or "cpu", copied only when it is elsewhere.
// RuntimeError for "cuda" without a card; ValueError for another device name.
at::Tensor to_device(const at::Tensor& tensor, std::string_view device);
bool is_card(const at::Tensor& tensor);
// "cuda" or "cpu".
std::string device_of(const at::Tensor& tensor);

// The element type as the Python runtime prints it, without "torch."
// ("float32", "bfloat16", "int64", "bool").
std::string dtype_name(c10::ScalarType dtype);
std::size_t element_size(c10::ScalarType dtype);

// What to_device has done since the start or the last reset: copies onto the
// card, copies back (and their bytes), and the host allocations those copies made.
struct Census {
  std::int64_t to_card_copies = 0;
  std::int64_t to_host_copies = 0;
  std::int64_t host_allocations = 0;
  std::int64_t to_host_bytes = 0;
};
Census census();
void reset_census();

// Mixed precision for the scope's lifetime: LibTorch's own autocast on the real
// card and on "cpu"; nothing on the simulated card, which computes on the
// processor in the tensors' own types.
class Autocast {
 public:
  Autocast(std::string_view device, c10::ScalarType dtype);
  ~Autocast();
  Autocast(const Autocast&) = delete;
  Autocast& operator=(const Autocast&) = delete;

 private:
  enum class Kind { None, Card, Cpu };
  Kind kind_ = Kind::None;
  bool was_enabled_ = false;
  c10::ScalarType previous_dtype_ = c10::ScalarType::Undefined;
};

// A safetensors entry as a CPU tensor of its own. ValueError naming the file
// and the entry when LibTorch has no type for its dtype.
at::Tensor to_tensor(const safetensors::SafeOpen& file, const std::string& name);
std::map<std::string, at::Tensor> load_file(const std::filesystem::path& path);
// Writes the tensors (from wherever they are) through a temporary name.
// ValueError naming the entry when its type has no safetensors code.
void save_file(const std::map<std::string, at::Tensor>& tensors, const std::filesystem::path& path,
               const safetensors::Metadata& metadata = {});

// The failure's text for an operator: a LibTorch failure's without the C++
// frame list that its what() carries (also where another failure took that
// text over), any other failure's as it is.
std::string error_text(const std::exception& error);

}  // namespace twk::models::runtime::tensors
