#pragma once
// Glue for the extension modules: twk::Json crosses as Python objects (dict order
// kept), and the error kinds become the matching Python exceptions with the
// same text. Include this in every python.cpp and call bind_errors(m) first.

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::py {

namespace pyb = pybind11;

inline pyb::object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return pyb::none();
    case Json::value_t::boolean:
      return pyb::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return pyb::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return pyb::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return pyb::float_(value.get<double>());
    case Json::value_t::string:
      return pyb::str(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      return pyb::bytes(std::string(value.get_binary().begin(), value.get_binary().end()));
    case Json::value_t::array: {
      pyb::list list;
      for (const Json& item : value) list.append(to_python(item));
      return list;
    }
    case Json::value_t::object: {
      pyb::dict dict;
      for (const auto& [key, item] : value.items()) dict[pyb::str(key)] = to_python(item);
      return dict;
    }
  }
  return pyb::none();
}

inline std::string key_text(pyb::handle key) {
  if (pyb::isinstance<pyb::str>(key)) return key.cast<std::string>();
  // The same spellings the standard JSON writer gives non-text keys.
  if (key.is_none()) return "null";
  if (pyb::isinstance<pyb::bool_>(key)) return key.cast<bool>() ? "true" : "false";
  if (pyb::isinstance<pyb::int_>(key) || pyb::isinstance<pyb::float_>(key)) {
    return pyb::str(key).cast<std::string>();
  }
  throw TypeError("keys must be str, int, float, bool or None, not " +
                  pyb::str(pyb::type::handle_of(key).attr("__name__")).cast<std::string>());
}

inline Json from_python(pyb::handle obj) {
  if (obj.is_none()) return nullptr;
  if (pyb::isinstance<pyb::bool_>(obj)) return obj.cast<bool>();
  if (pyb::isinstance<pyb::int_>(obj)) {
    try {
      return obj.cast<std::int64_t>();
    } catch (const pyb::cast_error&) {
      return obj.cast<std::uint64_t>();
    }
  }
  if (pyb::isinstance<pyb::float_>(obj)) return obj.cast<double>();
  if (pyb::isinstance<pyb::str>(obj)) return obj.cast<std::string>();
  if (pyb::isinstance<pyb::dict>(obj)) {
    Json out = Json::object();
    for (auto [key, item] : obj.cast<pyb::dict>()) out[key_text(key)] = from_python(item);
    return out;
  }
  if (pyb::isinstance<pyb::list>(obj) || pyb::isinstance<pyb::tuple>(obj)) {
    Json out = Json::array();
    for (pyb::handle item : obj) out.push_back(from_python(item));
    return out;
  }
  throw TypeError("Object of type " +
                  pyb::str(pyb::type::handle_of(obj).attr("__name__")).cast<std::string>() +
                  " is not JSON serializable");
}

// Error kinds to Python exceptions, for this module's functions.
inline void bind_errors(pyb::module_& /*m*/) {
  pyb::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, pyb::str(e.key()).ptr());
    } catch (const FileNotFoundError& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const OSError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const RuntimeError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const Interrupt& e) {
      PyErr_SetString(PyExc_KeyboardInterrupt, e.reason.c_str());
    }
  });
}

}  // namespace twk::py

namespace pybind11::detail {

template <>
struct type_caster<twk::Json> {
  PYBIND11_TYPE_CASTER(twk::Json, const_name("object"));

  bool load(handle src, bool /*convert*/) {
    value = twk::py::from_python(src);
    return true;
  }

  static handle cast(const twk::Json& src, return_value_policy /*policy*/, handle /*parent*/) {
    return twk::py::to_python(src).release();
  }
};

}  // namespace pybind11::detail
