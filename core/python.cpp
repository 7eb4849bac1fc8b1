// The core's JSON text as an extension module, so the application can write the
// same bytes the libraries write. dumps writes the text straight from the Python
// objects and parse builds them straight from the text, through the same writer
// and reader that serve twk::Json, with no twk::Json in between.

#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/py.hpp"
#include "twk_core_docs.hpp"

namespace pyb = pybind11;
namespace py = twk::py;
using twk::json::detail::TextWriter;

namespace {

// Nothing here calls back into Python code (no __str__, __repr__ or __eq__ of
// the caller's classes), so the containers cannot change while they are walked.
void write_python(TextWriter& w, PyObject* o, bool sort_keys);

void write_members(TextWriter& w, PyObject* dict, bool sort_keys) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  if (!sort_keys) {
    while (PyDict_Next(dict, &pos, &key, &item)) {
      if (PyUnicode_Check(key)) {
        std::string spare;
        w.key(py::json_text(key, spare));
      } else {
        w.key(py::key_text(key));
      }
      write_python(w, item, sort_keys);
    }
    return;
  }
  std::vector<std::pair<std::string, PyObject*>> members;
  members.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
  while (PyDict_Next(dict, &pos, &key, &item)) members.emplace_back(py::key_text(key), item);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [text, value] : members) {
    w.key(text);
    write_python(w, value, sort_keys);
  }
}

void write_python(TextWriter& w, PyObject* o, bool sort_keys) {
  if (PyUnicode_Check(o)) {
    std::string spare;
    w.string(py::json_text(o, spare));
  } else if (o == Py_None) {
    w.null();
  } else if (PyBool_Check(o)) {
    w.boolean(o == Py_True);
  } else if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
      w.uinteger(py::unsigned_from_python(o));
    } else {
      if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
      w.integer(v);
    }
  } else if (PyFloat_Check(o)) {
    w.floating(PyFloat_AS_DOUBLE(o));
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    w.open_array();
    for (Py_ssize_t i = 0; i < n; ++i) {
      w.item();
      write_python(w, items[i], sort_keys);
    }
    w.close_array();
  } else if (PyDict_Check(o)) {
    w.open_object();
    write_members(w, o, sort_keys);
    w.close_object();
  } else {
    throw twk::TypeError("Object of type " + py::type_name(o) + " is not JSON serializable");
  }
}

// The str objects of recent keys, so the keys repeated through a document (the
// same few names in every record) are made and hashed once.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  pyb::object get(std::string_view s) {
    std::size_t h = 14695981039346656037ull;
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    Slot& slot = slots_[h % kSlots];
    if (!slot.str || slot.text != s) {
      slot.str = py::text(s);
      slot.text.assign(s);
    }
    return slot.str;
  }

 private:
  static constexpr std::size_t kSlots = 512;
  struct Slot {
    std::string text;
    pyb::object str;
  };
  Slot slots_[kSlots];
};

// Builds Python objects for the reader; a dict keeps a repeated key's last value
// at its first place, as the reader's rule asks.
struct PythonSink {
  using Value = pyb::object;

  pyb::object null() { return pyb::none(); }
  pyb::object boolean(bool b) { return pyb::bool_(b); }
  pyb::object integer(std::int64_t i) { return py::steal(PyLong_FromLongLong(i)); }
  pyb::object uinteger(std::uint64_t u) { return py::steal(PyLong_FromUnsignedLongLong(u)); }
  pyb::object floating(double d) { return py::steal(PyFloat_FromDouble(d)); }
  pyb::object string(std::string_view s) { return py::text(s); }

  pyb::object array() { return py::steal(PyList_New(0)); }
  void push(pyb::object& list, pyb::object&& item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0) throw pyb::error_already_set();
  }
  pyb::object finish(pyb::object& container) { return std::move(container); }

  pyb::object key(std::string_view s) { return keys.get(s); }
  pyb::object object(int /*depth*/) { return py::steal(PyDict_New()); }
  void put(pyb::object& dict, pyb::object&& key, pyb::object&& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw pyb::error_already_set();
  }

  KeyCache keys;
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A str of ASCII text: its bytes are the str's own, with nothing to decode.
pyb::object ascii_str(std::string_view text) {
  pyb::object str = py::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
  std::memcpy(PyUnicode_DATA(str.ptr()), text.data(), text.size());
  return str;
}

// The cyclic garbage collector left off while a document's objects are made:
// they hold no cycles, and a collection every few hundred new containers would
// walk the growing document again and again. Nothing else runs meanwhile, as
// the build keeps the GIL throughout.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  const bool was_enabled_;
};

}  // namespace

PYBIND11_MODULE(twk_core, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m);
  m.doc() = "Tarnwick core: JSON text identical to the standard library's.";

  m.def(
      "dumps",
      [](pyb::handle obj, std::optional<int> indent, bool ensure_ascii, bool sort_keys,
         std::optional<std::pair<std::string, std::string>> separators) {
        const bool ascii = ensure_ascii && (!separators || (is_ascii(separators->first) &&
                                                            is_ascii(separators->second)));
        TextWriter w({.indent = indent,
                      .ensure_ascii = ensure_ascii,
                      .sort_keys = sort_keys,
                      .separators = std::move(separators)});
        write_python(w, obj.ptr(), sort_keys);
        return ascii ? ascii_str(w.text()) : py::text(w.text());
      },
      pyb::arg("obj"), pyb::kw_only(), pyb::arg("indent") = pyb::none(),
      pyb::arg("ensure_ascii") = true, pyb::arg("sort_keys") = false,
      pyb::arg("separators") = pyb::none(), docs("dumps"));

  m.def(
      "parse",
      [](std::string_view text) {
        const CollectorPaused paused;
        PythonSink sink;
        return twk::json::detail::Reader<PythonSink>(text, sink).document();
      },
      pyb::arg("text"), docs("parse"));
}
