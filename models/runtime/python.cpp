// The card layer and our safetensors reader and writer as an extension module.
// Weight files cross as numpy arrays: card tensors cannot cross without Python's
// own tensor runtime, so twk_torch has no module.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <optional>

#include "core/py.hpp"
#include "core/text.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/safetensors.hpp"
#include "twk_runtime_docs.hpp"

namespace pyb = pybind11;
namespace rt = twk::models::runtime;
namespace st = twk::models::runtime::safetensors;

namespace {

using Path = std::filesystem::path;

std::string about(const Path& path, const std::string& name) {
  return path.string() + ": entry " + twk::text::repr(name);
}

// The numpy type name of a dtype; none for those numpy lacks.
std::optional<std::string> numpy_name(st::Dtype dtype) {
  // dtype_of dereferences this result without a check, so each dtype in its list needs a case
  // here.
  switch (dtype) {
    case st::Dtype::BOOL: return "bool";
    case st::Dtype::U8: return "uint8";
    case st::Dtype::I8: return "int8";
    case st::Dtype::I16: return "int16";
    case st::Dtype::U16: return "uint16";
    case st::Dtype::F16: return "float16";
    case st::Dtype::I32: return "int32";
    case st::Dtype::U32: return "uint32";
    case st::Dtype::F32: return "float32";
    case st::Dtype::F64: return "float64";
    case st::Dtype::I64: return "int64";
    case st::Dtype::U64: return "uint64";
    default: return std::nullopt;
  }
}

// Copies the bytes into a new numpy array, so the result does not depend on the file or tensor
// behind the view. It creates Python objects, so the caller must hold the GIL.
pyb::array to_array(const st::TensorView& view, const Path& path, const std::string& name) {
  const std::optional<std::string> type = numpy_name(view.dtype);
  if (!type) {
    throw twk::ValueError(about(path, name) + " is " + std::string(st::dtype_code(view.dtype)) +
                          ", which numpy has no type for");
  }
  pyb::array out(pyb::dtype(*type), std::vector<pyb::ssize_t>(view.shape.begin(), view.shape.end()));
  // The length comes from the view, so it must match the shape and dtype that sized the array: a 2
  // by 3 F32 entry has 24 bytes on both sides. An entry without elements may have a null pointer,
  // which memcpy does not allow even for length 0.
  if (!view.data.empty()) std::memcpy(out.mutable_data(), view.data.data(), view.data.size());
  return out;
}

// Finds the dtype by numpy's kind letter and item size rather than by name, so integer types that
// differ only in their C name get the same code. Kind 'f' with 4 bytes gives F32, for example.
// Both are needed: int64 and float64 share a size.
st::Dtype dtype_of(const pyb::array& array, const Path& path, const std::string& name) {
  const pyb::dtype type = array.dtype();
  const char kind = type.kind();
  const pyb::ssize_t size = type.itemsize();
  const auto order = type.attr("byteorder").cast<std::string>();
  // safetensors stores little-endian values and the bytes are written as they lie in memory, so
  // big-endian arrays skip the search and reach the error below.
  if (order != ">") {
    for (const st::Dtype dtype :
         {st::Dtype::BOOL, st::Dtype::U8, st::Dtype::I8, st::Dtype::I16, st::Dtype::U16,
          st::Dtype::F16, st::Dtype::I32, st::Dtype::U32, st::Dtype::F32, st::Dtype::F64,
          st::Dtype::I64, st::Dtype::U64}) {
      const pyb::dtype candidate(*numpy_name(dtype));
      if (candidate.kind() == kind && candidate.itemsize() == size) return dtype;
    }
  }
  throw twk::ValueError(about(path, name) + " has numpy type " +
                        type.attr("name").cast<std::string>() + ", which safetensors has no code for");
}

// A safetensors file opened for reading, closed by `with` or when it goes.
class PySafeOpen {
 public:
  explicit PySafeOpen(const Path& path) : file_(st::SafeOpen(path)) {}

  // Access to the open file goes through here, so a use after close() raises ValueError. The
  // reference is good only until close().
  const st::SafeOpen& file() const {
    if (!file_) throw twk::ValueError("the safetensors file is closed");
    return *file_;
  }
  void close() { file_.reset(); }

 private:
  std::optional<st::SafeOpen> file_;
};

// Owns copies of an entry's shape and dtype code, so it stays usable after the file is closed.
struct PySlice {
  std::vector<std::int64_t> shape;
  std::string dtype;
};

// The path serves only the error texts. Names enter the dict in the map's sorted order.
pyb::dict to_dict(const std::map<std::string, st::Tensor>& tensors, const Path& path) {
  pyb::dict out;
  for (const auto& [name, tensor] : tensors) out[pyb::str(name)] = to_array(tensor.view(), path, name);
  return out;
}

}  // namespace

PYBIND11_MODULE(twk_runtime, m) {
  // The keys are the C++ names, which can differ from the Python ones: SafeSlice takes the text of
  // TensorView.
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m);
  // pybind11 tries handlers of the same scope newest first, so registering this after bind_errors
  // lets the derived type match ahead of a handler for its base. Python code can also catch it as
  // the built-in RuntimeError.
  pyb::register_local_exception<rt::OutOfMemoryError>(m, "OutOfMemoryError", PyExc_RuntimeError);
  m.doc() = "Tarnwick card layer (the real or the simulated card) and safetensors files.";

  m.attr("SIMULATED_CARD_ENV") = std::string(rt::SIMULATED_CARD_ENV);
  m.attr("SIMULATED_CARD_BYTES_ENV") = std::string(rt::SIMULATED_CARD_BYTES_ENV);

  m.def("device_present", &rt::device_present, docs("device_present"));
  m.def("is_simulated", &rt::is_simulated, docs("is_simulated"));
  m.def("card_name", &rt::card_name, docs("card_name"));
  m.def("is_initialized", &rt::is_initialized, docs("is_initialized"));
  m.def("set_memory_fraction", &rt::set_memory_fraction, pyb::arg("fraction"),
        pyb::arg("device") = 0, docs("set_memory_fraction"));
  m.def("memory_fraction", &rt::memory_fraction, docs("memory_fraction"));
  // MemInfo is not bound as a Python class, so it crosses as a (free, total) tuple.
  m.def(
      "mem_get_info",
      [] {
        const rt::MemInfo info = rt::mem_get_info();
        return pyb::make_tuple(info.free, info.total);
      },
      docs("mem_get_info"));
  m.def("device_total", &rt::device_total, docs("device_total"));
  m.def("memory_allocated", &rt::memory_allocated, docs("memory_allocated"));
  m.def("memory_reserved", &rt::memory_reserved, docs("memory_reserved"));
  m.def("max_memory_allocated", &rt::max_memory_allocated, docs("max_memory_allocated"));
  m.def("max_memory_reserved", &rt::max_memory_reserved, docs("max_memory_reserved"));
  m.def("reset_peak_memory_stats", &rt::reset_peak_memory_stats, docs("reset_peak_memory_stats"));
  m.def("memory_stats", &rt::memory_stats, docs("memory_stats"));
  m.def("empty_cache", &rt::empty_cache, docs("empty_cache"));
  // The wait can be long, so the GIL is released to let other Python threads run.
  m.def("synchronize", &rt::synchronize, pyb::call_guard<pyb::gil_scoped_release>(),
        docs("synchronize"));

  // There is no constructor, so Python gets blocks from allocate. Both release and the end of a
  // `with` assign an empty block, which frees the memory held before; doing it twice is harmless.
  // __exit__ returns None, so an exception in the `with` body goes on.
  pyb::class_<rt::CardBlock>(m, "CardBlock", docs("CardBlock"))
      .def_property_readonly("size", &rt::CardBlock::size)
      .def_property_readonly(
          "address",
          [](const rt::CardBlock& b) { return reinterpret_cast<std::uintptr_t>(b.data()); })
      .def(
          "release", [](rt::CardBlock& b) { b = rt::CardBlock(); }, docs("CardBlock.release"))
      .def("__bool__", [](const rt::CardBlock& b) { return static_cast<bool>(b); })
      .def(
          "__enter__", [](rt::CardBlock& b) -> rt::CardBlock& { return b; },
          pyb::return_value_policy::reference)
      .def("__exit__", [](rt::CardBlock& b, pyb::args) { b = rt::CardBlock(); });
  // The move-only result is moved into the Python object, which then owns the memory and frees it
  // at the latest when it is collected. A negative count cannot become a size_t and raises
  // TypeError before the call.
  m.def("allocate", &rt::allocate, pyb::arg("bytes"), docs("allocate"));

  pyb::class_<PySlice>(m, "SafeSlice", docs("TensorView"))
      .def(
          "get_shape", [](const PySlice& s) { return s.shape; }, docs("TensorView.shape"))
      .def(
          "get_dtype", [](const PySlice& s) { return s.dtype; }, docs("TensorView.dtype"));

  // Instances come from safe_open below, which checks its arguments first. The methods go through
  // file(), so they raise ValueError once the `with` block has ended.
  pyb::class_<PySafeOpen>(m, "SafeOpen", docs("SafeOpen"))
      .def(
          "keys", [](const PySafeOpen& f) { return f.file().keys(); }, docs("SafeOpen.keys"))
      .def(
          "metadata", [](const PySafeOpen& f) { return f.file().metadata(); },
          docs("SafeOpen.metadata"))
      .def(
          "get_tensor",
          [](const PySafeOpen& f, const std::string& name) {
            return to_array(f.file().get(name), f.file().path(), name);
          },
          pyb::arg("name"), docs("SafeOpen.get"))
      .def(
          "get_slice",
          [](const PySafeOpen& f, const std::string& name) {
            // The view stays inside this call and only its shape and code are copied out. No array
            // is made, so this also describes entries of a dtype that numpy lacks, where
            // get_tensor raises.
            const st::TensorView view = f.file().get(name);
            return PySlice{view.shape, std::string(st::dtype_code(view.dtype))};
          },
          pyb::arg("name"), docs("SafeOpen.get"))
      .def(
          "__enter__", [](PySafeOpen& f) -> PySafeOpen& { return f; },
          pyb::return_value_policy::reference)
      .def("__exit__", [](PySafeOpen& f, pyb::args) { f.close(); });

  m.def(
      "safe_open",
      [](const pyb::object& filename, const std::string& framework, const std::string& device) {
        const Path file = twk::py::fs_path(filename, "filename");
        if (framework != "np" && framework != "numpy") {
          throw twk::ValueError("twk_runtime reads safetensors into numpy arrays, not framework " +
                                twk::text::repr(framework));
        }
        if (device != "cpu") {
          throw twk::ValueError("numpy arrays live on 'cpu', not " + twk::text::repr(device));
        }
        // Comes after the last use of a Python object, as none may be touched without the GIL. The
        // lock is retaken when the lambda ends, by return or by exception, before pybind11
        // converts the result.
        pyb::gil_scoped_release unlocked;
        return std::make_unique<PySafeOpen>(file);
      },
      pyb::arg("filename"), pyb::arg("framework") = "np", pyb::arg("device") = "cpu",
      docs("safe_open"));

  m.def(
      "load_file",
      [](const pyb::object& filename) {
        const Path file = twk::py::fs_path(filename, "filename");
        // Declared outside the inner block so that the tensors outlive it: reading needs no GIL,
        // but to_dict builds Python objects and does. Until this function returns, the data exists
        // twice, here and in the arrays.
        std::map<std::string, st::Tensor> tensors;
        {
          pyb::gil_scoped_release unlocked;
          tensors = st::load_file(file);
        }
        return to_dict(tensors, file);
      },
      pyb::arg("filename"), docs("load_file"));

  m.def(
      "save_file",
      [](const pyb::dict& tensors, const pyb::object& filename,
         const std::optional<st::Metadata>& metadata) {
        const Path file = twk::py::fs_path(filename, "filename");
        // Keeps the arrays alive while the views point into them, since a converted array may have
        // no other owner. It is declared before the GIL release below, so it is destroyed after
        // the lock is back, as dropping Python references requires.
        std::vector<pyb::array> held;
        std::map<std::string, st::TensorView> views;
        for (const auto& [key, value] : tensors) {
          const auto name = twk::py::text_arg(pyb::str(key), "tensors");
          // Asks for row-major contiguous memory, so that nbytes() from data() on covers the
          // elements in order. A transposed array is copied for this, and a plain list of numbers
          // becomes an array too.
          pyb::array array = pyb::array::ensure(value, pyb::array::c_style);
          if (!array) {
            PyErr_Clear();
            throw twk::TypeError(about(file, name) + " is not an array");
          }
          const st::Dtype dtype = dtype_of(array, file, name);
          const auto* bytes = static_cast<const std::byte*>(array.data());
          views.emplace(name, st::TensorView{
                                  .dtype = dtype,
                                  .shape = {array.shape(), array.shape() + array.ndim()},
                                  .data = {bytes, static_cast<std::size_t>(array.nbytes())}});
          // Moving the handle does not move the buffer, so the view just stored stays valid.
          held.push_back(std::move(array));
        }
        // From here on only C++ data is used, so other Python threads can run during the write.
        pyb::gil_scoped_release unlocked;
        st::save_file(views, file, metadata.value_or(st::Metadata{}));
      },
      pyb::arg("tensors"), pyb::arg("filename"), pyb::arg("metadata") = pyb::none(),
      docs("save_file"));
}
