#pragma once
// Stands for the application's backend.model_paths module: the environment that
// engine hosts start from, and where each model's files lie.

#include <map>
#include <string>
#include <string_view>

namespace twk::app::model_paths {

// A new copy of this process's environment with the path contract in it (the
// launcher has already exported it), to be an engine host's whole environment.
std::map<std::string, std::string> apply_path_env();

// Where one model's files lie.
struct ModelSpec {
  std::string rel_path;  // the model's folder, relative to the models folder
  std::string sentinel;  // the file that proves the model is there, relative to that folder
};

// The spec of a model key ("sam3"); KeyError for a key the registry does not know.
ModelSpec spec_for(std::string_view key);

}  // namespace twk::app::model_paths
