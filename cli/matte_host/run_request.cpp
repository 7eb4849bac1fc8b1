// The one reading of a run request: checked against the held engine, turned
// into a RunRequest.

#include <fmt/format.h>

#include "app/progress_texts.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/fs.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::matte_host {

namespace messages = app::engine_host::messages;
namespace {

stdfs::path path_of(const Json& value, std::string_view key) {
  return path_text(values::path_param(value, key));
}

// Frame and mask names name files inside their folder, never elsewhere.
void check_plain_name(const std::string& name, std::string_view what) {
  fs::check_path(name, what);
  if (!fs::is_plain_name(name)) {
    throw EngineError(fmt::format("{} {} is not a plain file name", what, text::repr(name)));
  }
}

// The length of a list value; TypeError for a value that has none.
long long length(const Json& value, std::string_view key) {
  // A string counts its bytes, so one accented letter in UTF-8 counts as two; an object counts its
  // members. A number, a boolean or null is refused.
  if (!value.is_array() && !value.is_object() && !value.is_string()) {
    throw TypeError(fmt::format("{} has no length", key));
  }
  return static_cast<long long>(value.is_string() ? value.get_ref<const std::string&>().size()
                                                  : value.size());
}

// An empty or null entry is a frame without one.
void check_names(const Json& names, std::string_view what) {
  for (const Json& entry : names) {
    // Of ["a.png", null, ""] only "a.png" is checked; the other two keep their places, so the list
    // still lines up with the frames.
    if (!entry.is_null() && entry != "") check_plain_name(values::str(entry), what);
  }
}

// An existing folder named by the request, or EngineError "<key> does not exist: <path>".
stdfs::path existing_dir(const Json& value, std::string_view key) {
  stdfs::path path = path_of(value, key);
  if (!fs::is_dir(path)) throw EngineError(fmt::format("{} does not exist: {}", key, path.string()));
  return path;
}

// Never below 0.0: a negative margin and not-a-number both count as none.
double margin_of(const Json& value) {
  const double margin = values::to_float(value);
  // A comparison with not-a-number is false, so it falls to 0.0 here; testing for margin <= 0.0
  // instead would let it through. 2.5 stays 2.5 and -3 becomes 0.0.
  return margin > 0.0 ? margin : 0.0;
}

}  // namespace

// Turns the raw parameters into a RunRequest or throws at the first thing that does not hold. It
// reads the engine's name and traits, so an engine must be held before the call. With dry set, the
// same checks run but the output folder is neither created nor swept.
detail::RunRequest MattingServer::_parse_run(const Json& params, const OnStatus& stage, bool dry) {
  detail::RunRequest run;
  run.message = options::from_request<messages::MatteRun>(params, messages::MATTE_RUN);
  const messages::MatteRun& m = run.message;
  // Null and an empty list skip this block and end in "run with no frames", while a filled value
  // that is not a list is a TypeError.
  if (values::truthy(m.frames)) {
    if (!m.frames.is_array()) throw TypeError("frames must be a list of frame names");
    for (const Json& entry : m.frames) {
      run.names.push_back(values::str(entry));
      check_plain_name(run.names.back(), "frame name");
    }
  }
  if (run.names.empty()) throw EngineError("run with no frames");
  const std::pair<std::string_view, Json> paths[] = {
      {"frames_dir", m.frames_dir},           {"out_dir", m.out_dir},
      {"masks_dir", m.masks_dir},             {"hint_dir", m.hint_dir.value_or(nullptr)},
      {"marks_dir", m.marks_dir.value_or(nullptr)}, {"cancel_file", m.cancel_file.value_or(nullptr)}};
  for (const auto& [key, value] : paths) {
    // Called for its check alone; the result is thrown away. All six values are tested for form
    // before a folder is looked up, so a malformed later path is reported ahead of a missing
    // earlier folder.
    if (!value.is_null()) values::path_param(value, key);
  }

  if (m.frames_dir.is_null()) throw KeyError("frames_dir");
  run.frames_dir = existing_dir(m.frames_dir, "frames_dir");
  if (m.out_dir.is_null()) throw KeyError("out_dir");
  // Unlike frames_dir, the output folder need not exist yet; it is made at the end.
  run.out_dir = path_of(m.out_dir, "out_dir");
  run.total = static_cast<long long>(run.names.size());
  const std::string_view engine = _engine->name();
  const EngineTraits traits = _engine->traits();
  // The callback may be empty. The text goes out once the frames and main folders hold, before
  // masks, marks and crop windows are checked.
  if (stage) stage(app::progress_texts::engine_at_work(engine));

  // The names are kept even without a masks_dir; their count is compared with the frames only when
  // the folder is given.
  run.mask_names = unless_null(m.masks.value_or(nullptr));
  if (!m.masks_dir.is_null()) {
    run.masks_dir = existing_dir(m.masks_dir, "masks_dir");
    if (!run.mask_names || !values::truthy(*run.mask_names)) {
      throw EngineError("masks_dir given without a list of mask names");
    }
    const long long count = length(*run.mask_names, "masks");
    // One entry a frame is required, with null standing for a frame without a mask: ["a.png",
    // null] fits two frames, ["a.png"] does not.
    if (count != run.total) {
      throw EngineError(fmt::format("{} mask names for {} frames", count, run.total));
    }
    if (run.mask_names->is_array()) check_names(*run.mask_names, "mask name");
  }

  std::optional<stdfs::path> hint_dir;
  if (const std::optional<Json> given_hints = unless_null(m.hint_dir.value_or(nullptr))) {
    hint_dir = existing_dir(*given_hints, "hint_dir");
  }
  // Without a marks folder the mark names pass on unchanged; with one, an
  // engine that takes no marks drops both.
  std::optional<stdfs::path> marks_dir;
  std::optional<Json> mark_names = unless_null(m.marks.value_or(nullptr));
  if (const std::optional<Json> given_marks = unless_null(m.marks_dir.value_or(nullptr))) {
    if (!traits.TAKES_TRIMAP_MARKS) {
      mark_names.reset();
    } else {
      marks_dir = existing_dir(*given_marks, "marks_dir");
      const long long count =
          mark_names && values::truthy(*mark_names) ? length(*mark_names, "marks") : 0;
      if (count != run.total) {
        throw EngineError(fmt::format("{} trimap mark names for {} frames", count, run.total));
      }
      if (mark_names->is_array()) check_names(*mark_names, "mark name");
    }
  }
  std::optional<Json> trimap_bases;
  // For an engine that takes no marks the value is passed over without any check, even of its
  // length.
  if (const std::optional<Json> bases = unless_null(m.trimap_bases.value_or(nullptr));
      bases && traits.TAKES_TRIMAP_MARKS) {
    const long long count = length(*bases, "trimap_bases");
    if (count != run.total) {
      throw EngineError(fmt::format("{} kept trimaps for {} frames", count, run.total));
    }
    // An empty or null entry is a frame without a kept trimap.
    if (bases->is_array()) {
      for (const Json& entry : *bases) {
        // These entries are paths, not names inside a folder, so they get the path check and not
        // the plain-name one.
        if (!entry.is_null() && entry != "") values::path_param(entry, "trimap_bases");
      }
    }
    trimap_bases = bases;
  }
  std::optional<double> local_margin;
  if (const std::optional<Json> margin = unless_null(m.local_margin.value_or(nullptr))) {
    local_margin = margin_of(*margin);
  }

  if (!m.crop_windows.is_null()) {
    const long long count = length(m.crop_windows, "crop_windows");
    if (count != run.total) {
      throw EngineError(fmt::format("{} crop windows for {} frames", count, run.total));
    }
    // The size must be a list of exactly two numbers, such as [1920, 1080], and is kept in the
    // order given.
    if (!m.plate_size.is_array() || m.plate_size.size() != 2) {
      throw EngineError("crop windows without a plate size");
    }
    run.crop_kwargs = CropKwargs{.crop_windows = m.crop_windows,
                                 .plate_size = {values::to_int(m.plate_size[0]),
                                                values::to_int(m.plate_size[1])}};
  }
  if (m.lower_to_fit) {
    // Lowering works by replacing crop windows, so it needs both an engine that can compute them
    // and a request that carries some.
    if (!_engine->has_lowered_windows() || !run.crop_kwargs) {
      throw EngineError(std::string(engine) + " has no lower resolution to run at");
    }
    Lowered lowered = _engine->lowered_windows(run.crop_kwargs->crop_windows, run.total);
    // The engine's windows take the place of the request's even when it reports no size. A null
    // size leaves run.lowered empty, and handle_run then announces nothing.
    run.crop_kwargs->crop_windows = std::move(lowered.crop_windows);
    if (!lowered.size.is_null()) run.lowered = std::move(lowered.size);
  }

  EngineKwargs& kwargs = run.engine_kwargs;
  // Each group is filled only for an engine whose traits ask for it; the others see the defaults.
  // The masks also stay on the run itself, where _open_source takes them for the reader.
  if (traits.TAKES_SUPPORT_MASKS) {
    kwargs.support_masks_dir = run.masks_dir;
    kwargs.support_mask_names = run.mask_names;
    kwargs.on_status = stage;
  }
  if (traits.TAKES_TRIMAP_MARKS) {
    kwargs.hint_dir = hint_dir;
    kwargs.marks_dir = marks_dir;
    kwargs.mark_names = mark_names;
    kwargs.trimap_bases = trimap_bases;
    kwargs.local_margin = local_margin;
  }
  if (traits.TAKES_FRAME_COUNT) kwargs.frame_count = run.total;
  // Only a request found whole writes anything.
  if (!dry) {
    // Every throwing check on the request lies above, so a refused run leaves no new folder. An
    // existing folder is no error.
    stdfs::create_directories(run.out_dir);
    detail::sweep_staging(run.out_dir, [this](const std::string& line) { _debug(line); });
  }
  return run;
}

}  // namespace twk::matte_host
