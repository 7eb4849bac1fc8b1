/*
 * Moves LibTorch tensors between host and card, counts those copies, switches autocast for a
 * scope, and reads and writes safetensors files. A real card's moves go through LibTorch;
 * otherwise the bytes are copied into a CardBlock that serves a CPU tensor as storage, and the
 * storage's deleter both frees the block and lets is_card recognise it. The counters are
 * process-wide atomics that to_device raises and census reads. Loading gives plain host tensors;
 * saving takes tensors from either side and leaves the counters alone.
 */
#include "models/runtime/torch/tensors.hpp"

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/runtime/card.hpp"

namespace twk::models::runtime::tensors {
namespace {

namespace card = models::runtime;
using safetensors::Dtype;

std::atomic<std::int64_t> to_card_copies{0};
std::atomic<std::int64_t> to_host_copies{0};
std::atomic<std::int64_t> host_allocations{0};
std::atomic<std::int64_t> to_host_bytes{0};

// The storage deleter of simulated card tensors; it also marks them as such.
void free_card_block(void* owner) { delete static_cast<card::CardBlock*>(owner); }

bool real_card() { return card::device_present() && !card::is_simulated(); }

// True for "cuda", false for "cpu".
bool wants_card(std::string_view device) {
  if (device == "cuda") return true;
  if (device == "cpu") return false;
  throw ValueError("unknown device " + text::repr(device) + "; the devices are 'cuda' and 'cpu'");
}

at::Tensor onto_simulated_card(const at::Tensor& tensor) {
  at::Tensor source = tensor;
  if (!source.is_contiguous()) {
    source = source.contiguous();
    ++host_allocations;
  }
  // This byte count holds only for a layout without gaps, hence the contiguous copy above: 64 x
  // 256 floats are 16384 elements of 4 bytes, 65536 in all.
  const std::size_t bytes = static_cast<std::size_t>(source.numel()) * source.element_size();
  auto owner = std::make_unique<card::CardBlock>(card::allocate(bytes));
  if (bytes > 0) std::memcpy(owner->data(), source.data_ptr(), bytes);
  // Read before release() empties owner, since the arguments of the next call may be evaluated in
  // any order.
  void* data = owner->data();
  // The device is given as CPU because the block is host memory, so LibTorch's processor kernels
  // work on the tensor directly.
  c10::DataPtr pointer(data, owner.release(), &free_card_block, c10::Device(c10::kCPU));
  c10::Storage storage(c10::Storage::use_byte_size_t(), bytes, std::move(pointer), nullptr, false);
  // An empty tensor carries the element type over; set_ then points it at the block with the
  // source's shape, without another copy.
  at::Tensor out = at::empty({0}, source.options());
  out.set_(storage, 0, source.sizes(), source.strides());
  return out;
}

std::optional<c10::ScalarType> scalar_type(Dtype dtype) {
  switch (dtype) {
    case Dtype::BOOL: return c10::kBool;
    case Dtype::U8: return c10::kByte;
    case Dtype::I8: return c10::kChar;
    case Dtype::I16: return c10::kShort;
    case Dtype::I32: return c10::kInt;
    case Dtype::I64: return c10::kLong;
    case Dtype::F16: return c10::kHalf;
    case Dtype::BF16: return c10::kBFloat16;
    case Dtype::F32: return c10::kFloat;
    case Dtype::F64: return c10::kDouble;
    default: return std::nullopt;  // this LibTorch has no unsigned wide or 8-bit float types
  }
}

std::optional<Dtype> safetensors_dtype(c10::ScalarType type) {
  // Searches scalar_type's mapping backwards, so the pairs stand in one place. A type added to the
  // switch must join this list too, or it would load but not save.
  for (const Dtype dtype : {Dtype::BOOL, Dtype::U8, Dtype::I8, Dtype::I16, Dtype::I32, Dtype::I64,
                            Dtype::F16, Dtype::BF16, Dtype::F32, Dtype::F64}) {
    if (scalar_type(dtype) == type) return dtype;
  }
  return std::nullopt;
}

}  // namespace

at::Tensor to_device(const at::Tensor& tensor, std::string_view device) {
  const bool card_side = wants_card(device);
  // Already on the wanted side: the same tensor comes back, sharing its storage, and nothing is
  // counted. An undefined tensor passes for a host one, so asking for "cpu" returns it as it is.
  if (card_side == is_card(tensor)) return tensor;
  at::Tensor out;
  if (real_card()) {
    out = tensor.to(card_side ? c10::kCUDA : c10::kCPU);
  } else if (card_side) {
    out = onto_simulated_card(tensor);
  } else {
    // LibTorch sees a simulated card tensor as a CPU one, so to(kCPU) would hand back the same
    // storage. A fresh tensor and a copy are needed for the result to stop holding the block.
    out = at::empty(tensor.sizes(), tensor.options());
    out.copy_(tensor);
  }
  if (card_side) {
    ++to_card_copies;
  } else {
    ++to_host_copies;
    ++host_allocations;
    to_host_bytes += static_cast<std::int64_t>(out.numel() * out.element_size());
  }
  return out;
}

bool is_card(const at::Tensor& tensor) {
  if (!tensor.defined()) return false;
  if (tensor.is_cuda()) return true;
  // The deleter belongs to the storage, so views of a simulated card tensor are recognised as
  // well.
  return tensor.has_storage() &&
         tensor.storage().data_ptr().get_deleter() == &free_card_block;
}

std::string device_of(const at::Tensor& tensor) { return is_card(tensor) ? "cuda" : "cpu"; }

std::string dtype_name(c10::ScalarType dtype) {
  switch (dtype) {
    case c10::kBool: return "bool";
    case c10::kByte: return "uint8";
    case c10::kChar: return "int8";
    case c10::kShort: return "int16";
    case c10::kInt: return "int32";
    case c10::kLong: return "int64";
    case c10::kHalf: return "float16";
    case c10::kBFloat16: return "bfloat16";
    case c10::kFloat: return "float32";
    case c10::kDouble: return "float64";
    case c10::kComplexHalf: return "complex32";
    case c10::kComplexFloat: return "complex64";
    case c10::kComplexDouble: return "complex128";
    default: return text::lower(c10::toString(dtype));
  }
}

std::size_t element_size(c10::ScalarType dtype) { return c10::elementSize(dtype); }

Census census() {
  return {.to_card_copies = to_card_copies.load(),
          .to_host_copies = to_host_copies.load(),
          .host_allocations = host_allocations.load(),
          .to_host_bytes = to_host_bytes.load()};
}

void reset_census() {
  to_card_copies = 0;
  to_host_copies = 0;
  host_allocations = 0;
  to_host_bytes = 0;
}

Autocast::Autocast(std::string_view device, c10::ScalarType dtype) {
  if (wants_card(device)) {
    // With no real card kind_ stays None, and the destructor then leaves the autocast state and
    // the nesting count alone.
    if (!real_card()) return;
    kind_ = Kind::Card;
    // The old flag and type are saved before they are overwritten, so that nested scopes unwind to
    // the enclosing one's settings. LibTorch keeps them per thread: the scope has to end on the
    // thread it began on.
    was_enabled_ = at::autocast::is_enabled();
    previous_dtype_ = at::autocast::get_autocast_gpu_dtype();
    at::autocast::set_enabled(true);
    at::autocast::set_autocast_gpu_dtype(dtype);
  } else {
    kind_ = Kind::Cpu;
    was_enabled_ = at::autocast::is_cpu_enabled();
    previous_dtype_ = at::autocast::get_autocast_cpu_dtype();
    at::autocast::set_cpu_enabled(true);
    at::autocast::set_autocast_cpu_dtype(dtype);
  }
  at::autocast::increment_nesting();
}

Autocast::~Autocast() {
  if (kind_ == Kind::None) return;
  // The cast weights cached inside the outermost scope go with it.
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  if (kind_ == Kind::Card) {
    at::autocast::set_enabled(was_enabled_);
    at::autocast::set_autocast_gpu_dtype(previous_dtype_);
  } else {
    at::autocast::set_cpu_enabled(was_enabled_);
    at::autocast::set_autocast_cpu_dtype(previous_dtype_);
  }
}

at::Tensor to_tensor(const safetensors::SafeOpen& file, const std::string& name) {
  const safetensors::TensorView view = file.get(name);
  const std::optional<c10::ScalarType> type = scalar_type(view.dtype);
  if (!type) {
    throw ValueError(file.path().string() + ": entry " + text::repr(name) + " is " +
                     std::string(safetensors::dtype_code(view.dtype)) +
                     ", which this LibTorch has no type for");
  }
  at::Tensor out = at::empty(view.shape, at::TensorOptions().dtype(*type));
  if (!view.data.empty()) std::memcpy(out.data_ptr(), view.data.data(), view.data.size());
  return out;
}

std::map<std::string, at::Tensor> load_file(const std::filesystem::path& path) {
  const safetensors::SafeOpen file(path);
  std::map<std::string, at::Tensor> out;
  for (const std::string& name : file.keys()) out.emplace(name, to_tensor(file, name));
  return out;
}

void save_file(const std::map<std::string, at::Tensor>& tensors, const std::filesystem::path& path,
               const safetensors::Metadata& metadata) {
  // The views only point at bytes: held keeps each host tensor alive until the file is written.
  std::vector<at::Tensor> held;
  std::map<std::string, safetensors::TensorView> views;
  for (const auto& [name, tensor] : tensors) {
    // Types are checked for all entries before the write begins, so an unsupported one leaves
    // whatever is at path as it was.
    const std::optional<Dtype> dtype = safetensors_dtype(tensor.scalar_type());
    if (!dtype) {
      throw ValueError(path.string() + ": entry " + text::repr(name) + " is " +
                       dtype_name(tensor.scalar_type()) + ", which safetensors has no code for");
    }
    // A simulated card tensor is read where it is.
    const at::Tensor host = (tensor.is_cuda() ? tensor.to(c10::kCPU) : tensor).contiguous();
    held.push_back(host);
    const auto* bytes = static_cast<const std::byte*>(host.data_ptr());
    views.emplace(name, safetensors::TensorView{
                            .dtype = *dtype,
                            .shape = {host.sizes().begin(), host.sizes().end()},
                            .data = {bytes, static_cast<std::size_t>(host.nbytes())}});
  }
  safetensors::save_file(views, path, metadata);
}

std::string error_text(const std::exception& error) {
  if (const auto* own = dynamic_cast<const c10::Error*>(&error)) return own->what_without_backtrace();
  const std::string text = error.what();
  // The line break is part of the match, so the shortened text ends without one.
  const std::size_t frames = text.find("\nException raised from ");
  return frames == std::string::npos ? text : text.substr(0, frames);
}

}  // namespace twk::models::runtime::tensors
