// The one reading of a run request: checked against the held engine, turned
// into a _RunRequest.

#include <fmt/format.h>

#include "app/edge_light/names.hpp"
#include "app/edge_light/sizes.hpp"
#include "app/progress_texts.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/values.hpp"

namespace twk::matte_host {
namespace {

// Which engines use trimap marks and kept trimaps.
bool takes_marks(std::string_view engine) { return engine == "mematte"; }

stdfs::path path_of(const Json& value) { return path_text(py_str(value)); }

bool is_dir(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

const Json& required(const Json& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) throw KeyError(key);
  return *it;
}

// The length of a list value; TypeError for a value that has none.
long long length(const Json& value, std::string_view key) {
  if (!value.is_array() && !value.is_object() && !value.is_string()) {
    throw TypeError(fmt::format("{} has no length", key));
  }
  return static_cast<long long>(value.is_string() ? value.get_ref<const std::string&>().size()
                                                  : value.size());
}

}  // namespace

_RunRequest MattingServer::_parse_run(const Json& params, const OnStatus& stage, bool dry) {
  _RunRequest run;
  run.params = params;
  const Json* frames = json::find(params, "frames");
  if (frames != nullptr && values::truthy(*frames)) {
    if (!frames->is_array()) throw TypeError("frames must be a list of frame names");
    for (const Json& entry : *frames) run.names.push_back(py_str(entry));
  }
  if (run.names.empty()) throw EngineError("run with no frames");

  run.frames_dir = path_of(required(params, "frames_dir"));
  if (!is_dir(run.frames_dir)) {
    throw EngineError("frames_dir does not exist: " + run.frames_dir.string());
  }
  run.out_dir = path_of(required(params, "out_dir"));
  if (!dry) {
    stdfs::create_directories(run.out_dir);
    _sweep_staging(run.out_dir, [this](const std::string& line) { _debug(line); });
  }
  run.total = static_cast<long long>(run.names.size());
  const std::string_view engine = _engine->name();
  if (stage) stage(app::progress_texts::engine_at_work(engine));

  const std::optional<Json> masks_dir = given(params, "masks_dir");
  run.mask_names = given(params, "masks");
  if (masks_dir) {
    run.masks_dir = path_of(*masks_dir);
    if (!is_dir(*run.masks_dir)) {
      throw EngineError("masks_dir does not exist: " + run.masks_dir->string());
    }
    if (!run.mask_names || !values::truthy(*run.mask_names)) {
      throw EngineError("masks_dir given without a list of mask names");
    }
    const long long count = length(*run.mask_names, "masks");
    if (count != run.total) {
      throw EngineError(fmt::format("{} mask names for {} frames", count, run.total));
    }
  }

  if (const std::optional<Json> hint_dir = given(params, "hint_dir")) {
    const stdfs::path path = path_of(*hint_dir);
    if (!is_dir(path)) throw EngineError("hint_dir does not exist: " + path.string());
  }
  if (const std::optional<Json> marks_dir = given(params, "marks_dir"); marks_dir && takes_marks(engine)) {
    const stdfs::path path = path_of(*marks_dir);
    if (!is_dir(path)) throw EngineError("marks_dir does not exist: " + path.string());
    const std::optional<Json> marks = given(params, "marks");
    const long long count = marks && values::truthy(*marks) ? length(*marks, "marks") : 0;
    if (count != run.total) {
      throw EngineError(fmt::format("{} trimap mark names for {} frames", count, run.total));
    }
  }
  if (const std::optional<Json> bases = given(params, "trimap_bases"); bases && takes_marks(engine)) {
    const long long count = length(*bases, "trimap_bases");
    if (count != run.total) {
      throw EngineError(fmt::format("{} kept trimaps for {} frames", count, run.total));
    }
  }
  if (const std::optional<Json> windows = given(params, "crop_windows")) {
    const long long count = length(*windows, "crop_windows");
    if (count != run.total) {
      throw EngineError(fmt::format("{} crop windows for {} frames", count, run.total));
    }
    const std::optional<Json> plate = given(params, "plate_size");
    if (!plate || !plate->is_array() || plate->size() != 2) {
      throw EngineError("crop windows without a plate size");
    }
    run.crop_kwargs = CropKwargs{.crop_windows = *windows,
                                 .plate_size = {values::to_int((*plate)[0]),
                                                values::to_int((*plate)[1])}};
  }
  if (const Json* lower = json::find(params, app::edge_light::LOWER_TO_FIT_PARAM);
      lower != nullptr && values::truthy(*lower)) {
    // No engine held so far can lower its input size.
    throw EngineError(std::string(engine) + " has no lower resolution to run at");
  }

  if (engine == app::edge_light::ENGINE) {
    run.engine_kwargs.support_masks_dir = run.masks_dir;
    run.engine_kwargs.support_mask_names = run.mask_names;
  }
  if (_engine->traits().TAKES_FRAME_COUNT) run.engine_kwargs.frame_count = run.total;
  return run;
}

}  // namespace twk::matte_host
