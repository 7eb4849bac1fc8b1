#pragma once
// Stands for the application's backend.model_paths module: the environment that
// engine hosts start from.

#include <map>
#include <string>

namespace twk::app::model_paths {

// A new copy of this process's environment with the path contract in it (the
// launcher has already exported it), to be an engine host's whole environment.
std::map<std::string, std::string> apply_path_env();

}  // namespace twk::app::model_paths
