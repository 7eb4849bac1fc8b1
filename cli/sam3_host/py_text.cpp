/*
 * Prints JSON values in the form of Python literals. py_repr() goes down through arrays and
 * objects by calling itself, and py_str() differs from it just for a string at the top, so a
 * string inside a container stays quoted even when printed through py_str().
 */
#include "cli/sam3_host/py_text.hpp"

#include "core/text.hpp"

namespace twk::sam3_host {

std::string py_str(const Json& value) {
  return value.is_string() ? value.get<std::string>() : py_repr(value);
}

std::string py_str(bool value) { return value ? "True" : "False"; }

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return py_str(value.get<bool>());
    case Json::value_t::string: return text::repr(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + py_repr(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + text::repr(key) + ": " + py_repr(item);
        first = false;
      }
      return out + "}";
    }
    // Numbers end up here and keep the JSON writer's spelling.
    default: return json::dumps(value);
  }
}

std::string py_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back(text::repr(name));
  return "[" + text::join(quoted, ", ") + "]";
}

}  // namespace twk::sam3_host
