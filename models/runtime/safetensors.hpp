#pragma once
// safetensors weight files, read and written by us (LibTorch here has no reader).
// The layout: an 8-byte little-endian header length, a JSON header mapping each
// entry name to its "dtype", "shape" and "data_offsets" (begin and end within
// the data), with an optional "__metadata__" object of texts, padded with
// spaces to a multiple of 8, then the data. Opening a file maps it and reads the
// header alone; an entry's bytes are read only when used.
//
// A file that breaks the layout is refused with a ValueError naming the file
// and the entry: nothing is ever read outside the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twk::models::runtime::safetensors {

enum class Dtype {
  BOOL, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64
};

// "F32" and so on; none for a code that is no dtype.
std::string_view dtype_code(Dtype dtype);
std::optional<Dtype> dtype_from_code(std::string_view code);
std::size_t element_size(Dtype dtype);

using Metadata = std::map<std::string, std::string>;

// An entry and its bytes, which stay where they are (the mapped file, or the
// caller's buffer for save_file).
struct TensorView {
  Dtype dtype = Dtype::F32;  // the element type
  std::vector<std::int64_t> shape;  // the size of each dimension
  std::span<const std::byte> data;
};

// An entry with bytes of its own.
struct Tensor {
  Dtype dtype = Dtype::F32;
  std::vector<std::int64_t> shape;
  std::vector<std::byte> data;
  TensorView view() const { return {dtype, shape, data}; }
};

// One safetensors file, mapped, with its header read.
class SafeOpen {
 public:
  // Maps the file and checks its header. FileNotFoundError / OSError when it
  // cannot be opened, ValueError when it breaks the layout.
  explicit SafeOpen(const std::filesystem::path& path);
  ~SafeOpen();
  SafeOpen(SafeOpen&& other) noexcept;
  SafeOpen& operator=(SafeOpen&& other) noexcept;
  SafeOpen(const SafeOpen&) = delete;
  SafeOpen& operator=(const SafeOpen&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Entry names in name order.
  std::vector<std::string> keys() const;
  // The "__metadata__" texts; empty without any.
  const Metadata& metadata() const noexcept { return metadata_; }
  bool contains(std::string_view name) const;
  // The entry; its bytes are valid while this object lives. KeyError when absent.
  TensorView get(std::string_view name) const;

 private:
  void unmap() noexcept;

  std::filesystem::path path_;
  const std::byte* map_ = nullptr;
  std::size_t map_size_ = 0;
  Metadata metadata_;
  std::map<std::string, TensorView, std::less<>> entries_;
};

// The file opened as SafeOpen does.
SafeOpen safe_open(const std::filesystem::path& path);

// Every entry, read into memory.
std::map<std::string, Tensor> load_file(const std::filesystem::path& path);

// Writes the entries (data in name order) and the metadata through a temporary
// name beside `path`, so no reader ever sees half a file. ValueError for an
// entry whose bytes disagree with its shape and dtype, naming it.
void save_file(const std::map<std::string, TensorView>& tensors, const std::filesystem::path& path,
               const Metadata& metadata = {});

}  // namespace twk::models::runtime::safetensors
