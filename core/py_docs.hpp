#pragma once
// The docstrings of an extension module, made from its headers' comments at
// build time (cmake/header_docs.py), so a binding and its declaration are
// described in one place.

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace twk::py {

class Docs {
 public:
  Docs(std::map<std::string_view, std::string_view> docs) : docs_(std::move(docs)) {}

  // The docstring of `key` ("name" or "Class.name"); a name with no comment in
  // the headers fails the module's import, so nothing is bound undocumented.
  const char* operator()(std::string_view key) const {
    const auto it = docs_.find(key);
    if (it == docs_.end()) {
      throw std::logic_error("no header comment documents " + std::string(key));
    }
    return it->second.data();
  }

 private:
  std::map<std::string_view, std::string_view> docs_;
};

}  // namespace twk::py
