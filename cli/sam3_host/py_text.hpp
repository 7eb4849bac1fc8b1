#pragma once
// Values as the host's diagnostics write them, the way the application's own
// lines print them: None, True, False, 'text', [1, 2], {'key': 1.0}.

#include <string>
#include <vector>

#include "core/json.hpp"

namespace twk::sam3_host {

// The value's printed form; a text prints as itself.
std::string py_str(const Json& value);
std::string py_str(bool value);
// The value's quoted form; a text prints quoted.
std::string py_repr(const Json& value);
// Names as a list: ['a', 'b'].
std::string py_list(const std::vector<std::string>& names);

}  // namespace twk::sam3_host
