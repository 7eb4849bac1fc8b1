// The core's JSON text as an extension module, so the application can write the
// same bytes the libraries write.

#include <pybind11/stl.h>

#include "core/json.hpp"
#include "core/py.hpp"
#include "twk_core_docs.hpp"

namespace pyb = pybind11;

PYBIND11_MODULE(twk_core, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m);
  m.doc() = "Tarnwick core: JSON text identical to the standard library's.";

  m.def(
      "dumps",
      [](const twk::Json& value, std::optional<int> indent, bool ensure_ascii, bool sort_keys,
         std::optional<std::pair<std::string, std::string>> separators) {
        return twk::json::dumps(value, {.indent = indent,
                                        .ensure_ascii = ensure_ascii,
                                        .sort_keys = sort_keys,
                                        .separators = std::move(separators)});
      },
      pyb::arg("obj"), pyb::kw_only(), pyb::arg("indent") = pyb::none(),
      pyb::arg("ensure_ascii") = true, pyb::arg("sort_keys") = false,
      pyb::arg("separators") = pyb::none(), docs("dumps"));

  m.def(
      "parse", [](std::string_view text) { return twk::json::parse(text); }, pyb::arg("text"),
      docs("parse"));
}
