#pragma once
// The numeric array library's NPY array files, our own reader and writer
// (format versions 1.0 to 3.0, little-endian or single-byte element types, C
// or Fortran order on reading; version 1.0, C order on writing). Arrays are
// LibTorch CPU tensors.

#include <filesystem>
#include <functional>
#include <string>

namespace at {
class Tensor;
}

namespace twk::models::void_runtime::npy {

// The file's bytes for the tensor (any device; contiguous copy in host memory).
// ValueError for an element type NPY has no code for here.
std::string encode(const at::Tensor& array);
// The array those bytes hold. ValueError naming `what` for bytes that are no
// NPY file, an element type not read here, or a size that does not match.
at::Tensor decode(const std::string& bytes, const std::string& what = "NPY data");

// numpy.save and numpy.load, looked up at each call so a test can put a
// failing writer in their place.
struct ArrayModule {
  std::function<void(const std::filesystem::path& path, const at::Tensor& array)> save;
  std::function<at::Tensor(const std::filesystem::path& path)> load;
};
ArrayModule& numpy();

// The default writer and reader: the whole file in one write, and read back.
// OSError / FileNotFoundError naming the file.
void own_save(const std::filesystem::path& path, const at::Tensor& array);
at::Tensor own_load(const std::filesystem::path& path);

}  // namespace twk::models::void_runtime::npy
