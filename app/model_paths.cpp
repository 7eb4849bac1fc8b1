#include "app/model_paths.hpp"

#include "core/process.hpp"

namespace twk::app::model_paths {

std::map<std::string, std::string> apply_path_env() { return process::current_environment(); }

}  // namespace twk::app::model_paths
