// The project library as an extension module for the application.

#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/py.hpp"
#include "project_docs.hpp"

namespace pyb = pybind11;
namespace project = twk::project;
// Every path argument goes through fs_path, which takes the forms os.fsencode
// takes and refuses the rest and a path holding a NUL byte (naming the
// argument) before any check sees the path; a path comes back as fs_text.
using twk::py::fs_path;
using twk::py::fs_text;

namespace {

// The base names of a folder's files, as the file system holds them.
std::optional<std::vector<std::string>> names_of(const pyb::object& names,
                                                 std::string_view argument) {
  // None and an empty list stay different: None becomes an empty optional, while [] goes on as a
  // list that holds no names. The argument text travels along so that an error can name the Python
  // argument the list came from.
  if (names.is_none()) return std::nullopt;
  return twk::py::fs_path_list(names, argument);
}

}  // namespace

// The body runs when Python imports the module, and the name project has to match the extension's
// file name or the import fails. The function bindings hold no project logic: they convert the
// arguments, call the library and convert the result. A C++ exception that leaves this body turns
// into an ImportError.
PYBIND11_MODULE(project, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m, {"twk_errors"});
  m.doc() =
      "Tarnwick projects: places, names, the project file, clip metadata, imports and the "
      "generation tools' state.";

  // Constants are copied into Python objects, so assigning to a module attribute in Python changes
  // what Python sees but not the value the C++ code uses.
  m.attr("PROJECT_FILE_EXT") = std::string(project::PROJECT_FILE_EXT);
  m.attr("CLIP_KEY") = std::string(project::CLIP_KEY);
  m.attr("IMPORTING_KEY") = std::string(project::IMPORTING_KEY);
  // The filters come from functions, which are called here once, at import. Python keeps the value
  // they returned then, however often the attribute is read.
  m.attr("VIDEO_FILE_FILTER") = project::VIDEO_FILE_FILTER();
  m.attr("MEDIA_FILE_FILTER") = project::MEDIA_FILE_FILTER();
  pyb::dict runs;
  // The tool becomes the key and its folder the value. Were a tool listed twice, the later pair
  // would win, as with any dict assignment.
  for (const auto& [tool, folder] : project::RUNS_DIR) runs[pyb::str(tool)] = pyb::str(folder);
  m.attr("RUNS_DIR") = runs;
  // The range is copied into a vector, which pybind11 hands to Python as a list in the same order.
  // looks_like_project walks the same GENERATION_RUNS_DIRS, so a folder name added there shows up
  // here and also widens what counts as a project.
  m.attr("GENERATION_RUNS_DIRS") = std::vector<std::string>(project::GENERATION_RUNS_DIRS.begin(),
                                                            project::GENERATION_RUNS_DIRS.end());

  // No pyb::arg is given, so Python can pass the path by position only: set_app_dir(path=...)
  // raises a TypeError. The text "path" in the call serves the error message alone.
  m.def(
      "set_app_dir", [](const pyb::object& path) { project::set_app_dir(fs_path(path, "path")); },
      docs("set_app_dir"));
  m.def(
      "app_root", [] { return fs_text(project::app_root()); }, docs("app_root"));
  m.def(
      "projects_root", [] { return fs_text(project::projects_root()); }, docs("projects_root"));
  m.def(
      "sanitize_stem",
      [](const pyb::object& filename, std::optional<std::size_t> max_len) {
        // native() hands over the checked path as a plain string. Leaving max_len out gives
        // STEM_MAX, while passing None gives an empty optional, so the two calls do not ask for
        // the same thing.
        return project::sanitize_stem(fs_path(filename, "filename").native(), max_len);
      },
      pyb::arg("filename"), pyb::arg("max_len") = project::detail::STEM_MAX, docs("sanitize_stem"));
  // Bound without a lambda because the name is text and not a path, so pybind11's own conversions
  // do. As in sanitize_stem, leaving max_len out gives STEM_MAX.
  m.def("name_stem", &project::name_stem, pyb::arg("name"),
        pyb::arg("max_len") = project::detail::STEM_MAX, docs("name_stem"));
  m.def(
      "next_project_folder",
      [](const pyb::object& root, const std::string& stem) {
        return project::next_project_folder(fs_path(root, "root"), stem);
      },
      pyb::arg("root"), pyb::arg("stem"), docs("next_project_folder"));
  m.def(
      "next_project_copy_folder",
      [](const pyb::object& root, const std::string& source_name) {
        return project::next_project_copy_folder(fs_path(root, "root"), source_name);
      },
      pyb::arg("root"), pyb::arg("source_name"), docs("next_project_copy_folder"));
  m.def(
      "numbered_display_name",
      [](std::string_view base, const pyb::object& folder_name) {
        // A folder name can hold bytes that are not valid UTF-8, so it goes in through fs_path,
        // and the result comes back through fs_text. Returned as a plain std::string, such bytes
        // would raise a UnicodeDecodeError. base is a view into the Python string's own buffer,
        // which the caller's argument keeps alive for the length of the call.
        return fs_text(
            project::numbered_display_name(base, fs_path(folder_name, "folder_name").native()));
      },
      pyb::arg("base"), pyb::arg("folder_name"), docs("numbered_display_name"));
  m.def("display_name_key", &project::display_name_key, pyb::arg("name"), docs("display_name_key"));
  m.def("clashing_names", &project::clashing_names, pyb::arg("names"), docs("clashing_names"));
  m.def(
      "copy_display_name",
      [](std::string_view name, const pyb::object& source_folder, const pyb::object& copy_folder) {
        // Both folder names are plain strings by now, so the compiler would not notice a swap: the
        // source comes first, then the copy.
        return fs_text(project::copy_display_name(name,
                                                  fs_path(source_folder, "source_folder").native(),
                                                  fs_path(copy_folder, "copy_folder").native()));
      },
      pyb::arg("name"), pyb::arg("source_folder"), pyb::arg("copy_folder"),
      docs("copy_display_name"));
  m.def(
      "new_project_place",
      [](const pyb::object& root, std::optional<std::string> display_name,
         const std::string& source_name) {
        // display_name may be None but has no default, so a caller has to write the None. The
        // folder and the name belong together and come back as one tuple, (folder, display_name).
        project::ProjectPlace place =
            project::new_project_place(fs_path(root, "root"), display_name, source_name);
        return pyb::make_tuple(fs_text(place.folder), place.display_name);
      },
      pyb::arg("root"), pyb::arg("display_name"), pyb::arg("source_name"),
      docs("new_project_place"));

  m.def("project_file_name", &project::project_file_name, pyb::arg("display_name"),
        docs("project_file_name"));
  m.def(
      "project_file",
      [](const pyb::object& project_dir) {
        // A folder may have no project file, so the result is optional. looks_like_project and
        // find_enclosing_project_root use this same lookup to tell a project from a plain folder.
        return twk::py::optional_fs_text(
            project::project_file(fs_path(project_dir, "project_dir")));
      },
      pyb::arg("project_dir"), docs("project_file"));
  m.def(
      "write_project_json",
      [](const pyb::object& project_dir, const twk::Json& doc) {
        // pybind11 converts all arguments before the lambda starts, so doc is a Json by now. A
        // value that cannot be converted stops the call before the folder is looked at or anything
        // is written.
        project::write_project_json(fs_path(project_dir, "project_dir"), doc);
      },
      pyb::arg("project_dir"), pyb::arg("doc"), docs("write_project_json"));
  m.def(
      "set_project_name",
      [](const pyb::object& project_dir, const std::string& name) {
        project::set_project_name(fs_path(project_dir, "project_dir"), name);
      },
      pyb::arg("project_dir"), pyb::arg("name"), docs("set_project_name"));
  m.def(
      "read_project_json",
      [](const pyb::object& project_dir) {
        return project::read_project_json(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("read_project_json"));

  m.def(
      "read_clip_json",
      [](const pyb::object& clip_root) {
        return project::read_clip_json(fs_path(clip_root, "clip_root"));
      },
      pyb::arg("clip_root"), docs("read_clip_json"));
  m.def(
      "write_clip_json",
      [](const pyb::object& clip_root, const twk::Json& meta) {
        project::write_clip_json(fs_path(clip_root, "clip_root"), meta);
      },
      pyb::arg("clip_root"), pyb::arg("meta"), docs("write_clip_json"));
  m.def(
      "save_in_out_range",
      [](const pyb::object& clip_root, std::optional<twk::Json> range) {
        // The optional catches None, which arrives as an empty optional and not as a JSON null.
        // Otherwise from_dict builds the range before save_in_out_range is entered, so if it
        // throws, nothing is saved. C++ does not fix which of the two arguments is evaluated
        // first: with a bad path and a bad range, either error may be the one reported.
        project::save_in_out_range(
            fs_path(clip_root, "clip_root"),
            range ? std::optional(project::InOutRange::from_dict(*range)) : std::nullopt);
      },
      pyb::arg("clip_root"), pyb::arg("in_out_range"), docs("save_in_out_range"));
  m.def(
      "load_in_out_range",
      [](const pyb::object& clip_root) -> std::optional<twk::Json> {
        const auto range = project::load_in_out_range(fs_path(clip_root, "clip_root"));
        // The lambda's return type is spelled out because the two returns differ, nullopt here and
        // a Json below, and the compiler cannot deduce one type from both. Python gets None when
        // there is no range.
        if (!range) return std::nullopt;
        return range->to_dict();
      },
      pyb::arg("clip_root"), docs("load_in_out_range"));
  m.def(
      "save_last_frame",
      [](const pyb::object& clip_root, std::optional<long long> index) {
        // pybind11 refuses a float, or an int too large for a long long, with a TypeError before
        // the lambda runs. There is no default, so None has to be passed explicitly.
        project::save_last_frame(fs_path(clip_root, "clip_root"), index);
      },
      pyb::arg("clip_root"), pyb::arg("index"), docs("save_last_frame"));
  m.def(
      "load_last_frame",
      [](const pyb::object& clip_root) {
        return project::load_last_frame(fs_path(clip_root, "clip_root"));
      },
      pyb::arg("clip_root"), docs("load_last_frame"));
  m.def(
      "save_start_frame",
      [](const pyb::object& clip_root, std::optional<long long> frame) {
        // Frame 0 is a value like any other: the optional then holds 0, and only None leaves it
        // empty.
        project::save_start_frame(fs_path(clip_root, "clip_root"), frame);
      },
      pyb::arg("clip_root"), pyb::arg("frame"), docs("save_start_frame"));
  m.def(
      "load_start_frame",
      [](const pyb::object& clip_root) {
        return project::load_start_frame(fs_path(clip_root, "clip_root"));
      },
      pyb::arg("clip_root"), docs("load_start_frame"));
  m.def(
      "save_import_recipe",
      [](const pyb::object& clip_root, std::optional<twk::Json> recipe) {
        // Takes the same steps as save_in_out_range: None gives an empty optional, and anything
        // else has to get through from_json before the save starts.
        project::save_import_recipe(
            fs_path(clip_root, "clip_root"),
            recipe ? std::optional(project::ImportRecipe::from_json(*recipe)) : std::nullopt);
      },
      pyb::arg("clip_root"), pyb::arg("recipe"), docs("save_import_recipe"));
  m.def(
      "load_import_recipe",
      [](const pyb::object& clip_root) {
        // There is no None case here, unlike load_in_out_range: the library gives back a recipe
        // and not an optional, so to_json can be called on the result directly.
        return project::load_import_recipe(fs_path(clip_root, "clip_root")).to_json();
      },
      pyb::arg("clip_root"), docs("load_import_recipe"));
  m.def(
      "save_export_dir",
      [](const pyb::object& clip_root, const pyb::object& folder) {
        // A statement of its own, so folder is checked before clip_root. The optional path is then
        // turned into an optional string by hand: native() is called only when there is a path,
        // and None stays empty.
        const auto export_dir = twk::py::optional_fs_path(folder, "folder");
        project::save_export_dir(fs_path(clip_root, "clip_root"),
                                 export_dir ? std::optional(export_dir->native()) : std::nullopt);
      },
      pyb::arg("clip_root"), pyb::arg("folder"), docs("save_export_dir"));
  m.def(
      "load_export_dir",
      [](const pyb::object& clip_root) {
        return twk::py::optional_fs_text(project::load_export_dir(fs_path(clip_root, "clip_root")));
      },
      pyb::arg("clip_root"), docs("load_export_dir"));
  m.def(
      "get_display_name",
      [](const pyb::object& project_dir) {
        // A project without a shown name is shown as its folder's name.
        return fs_text(project::get_display_name(fs_path(project_dir, "project_dir")));
      },
      pyb::arg("project_dir"), docs("get_display_name"));

  m.def(
      "project_has_clip",
      [](const pyb::object& project_dir) {
        return project::project_has_clip(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("project_has_clip"));
  m.def(
      "clip_name",
      [](const pyb::object& clip_root) {
        // clip_name falls back to the folder's name when the clip has no usable name of its own,
        // so the result can carry raw file system bytes and needs fs_text.
        return fs_text(project::clip_name(fs_path(clip_root, "clip_root")));
      },
      pyb::arg("clip_root"), docs("clip_name"));
  m.def(
      "looks_like_project",
      [](const pyb::object& project_dir) {
        return project::looks_like_project(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("looks_like_project"));
  m.def(
      "find_enclosing_project_root",
      [](const pyb::object& path) {
        // Stricter than looks_like_project, since only a project file counts. A folder that holds
        // nothing but generation runs passes there, yet gives None here unless some folder above
        // it has a project file.
        return twk::py::optional_fs_text(
            project::find_enclosing_project_root(fs_path(path, "path")));
      },
      pyb::arg("path"), docs("find_enclosing_project_root"));

  // Python objects may be touched only while the GIL is held, so the work has three steps: convert
  // the arguments, import without the GIL, convert the result. The other import bindings below
  // follow the same pattern. Options after source_video_path are keyword only:
  // create_project(video, True) raises a TypeError.
  m.def(
      "create_project",
      [](const pyb::object& source_video_path, bool copy_source,
         std::optional<std::string> display_name, const pyb::object& dest_root) {
        const auto source = fs_path(source_video_path, "source_video_path");
        const auto root = twk::py::optional_fs_path(dest_root, "dest_root");
        // Declared outside the block because the result has to outlive it: fs_text makes a Python
        // object, which needs the GIL that the end of the block takes back.
        project::stdfs::path made;
        {
          // Other Python threads can run during the import. If create_project throws, the guard's
          // destructor takes the GIL back while the stack unwinds, before pybind11 turns the
          // exception into a Python error.
          pyb::gil_scoped_release release;
          // The designated initialisers have to stay in the order in which the options struct
          // declares its fields, or the code does not compile.
          made = project::create_project(
              source,
              {.copy_source = copy_source, .display_name = display_name, .dest_root = root});
        }
        return fs_text(made);
      },
      pyb::arg("source_video_path"), pyb::kw_only(), pyb::arg("copy_source") = false,
      pyb::arg("display_name") = pyb::none(), pyb::arg("dest_root") = pyb::none(),
      docs("create_project"));
  m.def(
      "add_video_clip",
      [](const pyb::object& project_dir, const pyb::object& video_path, bool copy_source) {
        // The local variable has the same name as the namespace alias. That works because a name
        // before :: is looked up among namespaces and types only, so project::add_video_clip still
        // means the namespace.
        const auto project = fs_path(project_dir, "project_dir");
        const auto video = fs_path(video_path, "video_path");
        project::stdfs::path clip;
        {
          pyb::gil_scoped_release release;
          clip = project::add_video_clip(project, video, copy_source);
        }
        return fs_text(clip);
      },
      pyb::arg("project_dir"), pyb::arg("video_path"), pyb::kw_only(),
      pyb::arg("copy_source") = false, docs("add_video_clip"));
  m.def(
      "unfinished_import",
      [](const pyb::object& project_dir) {
        return twk::py::optional_fs_text(
            project::unfinished_import(fs_path(project_dir, "project_dir")));
      },
      pyb::arg("project_dir"), docs("unfinished_import"));
  m.def(
      "same_source",
      [](const pyb::object& a, const pyb::object& b) {
        // The texts "a" and "b" are also the Python keywords, so an error tells which of the two
        // paths was refused.
        return project::same_source(fs_path(a, "a").native(), fs_path(b, "b").native());
      },
      pyb::arg("a"), pyb::arg("b"), docs("same_source"));
  m.def(
      "forget_unfinished_import",
      [](const pyb::object& project_dir) {
        project::forget_unfinished_import(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("forget_unfinished_import"));
  m.def(
      "is_video_file",
      [](const pyb::object& filename) {
        return project::is_video_file(fs_path(filename, "filename").native());
      },
      pyb::arg("filename"), docs("is_video_file"));
  m.def(
      "is_image_file",
      [](const pyb::object& filename) {
        return project::is_image_file(fs_path(filename, "filename").native());
      },
      pyb::arg("filename"), docs("is_image_file"));
  m.def(
      "folder_has_image_sequence",
      [](const pyb::object& folder) {
        // The error text uses the Python keyword folder_path and not the C++ parameter's name, so
        // the message matches what the caller wrote. A renamed pyb::arg needs the same change
        // here.
        return project::folder_has_image_sequence(fs_path(folder, "folder_path"));
      },
      pyb::arg("folder_path"), docs("folder_has_image_sequence"));
  m.def(
      "count_sequence_frames",
      [](const pyb::object& folder) {
        return project::count_sequence_frames(fs_path(folder, "folder_path"));
      },
      pyb::arg("folder_path"), docs("count_sequence_frames"));
  m.def(
      "validate_sequence_stems",
      [](const pyb::object& folder) {
        return project::validate_sequence_stems(fs_path(folder, "folder_path"));
      },
      pyb::arg("folder_path"), docs("validate_sequence_stems"));
  m.def(
      "find_clip_by_source",
      [](const pyb::object& project_dir, const pyb::object& source_path) {
        return project::find_clip_by_source(fs_path(project_dir, "project_dir"),
                                            fs_path(source_path, "source_path").native());
      },
      pyb::arg("project_dir"), pyb::arg("source_path"), docs("find_clip_by_source"));
  m.def(
      "projects_with_source",
      [](const pyb::object& project_dirs, const pyb::object& source_path) {
        return twk::py::fs_text_list(
            project::projects_with_source(twk::py::fs_path_list(project_dirs, "project_dirs"),
                                          fs_path(source_path, "source_path").native()));
      },
      pyb::arg("project_dirs"), pyb::arg("source_path"), docs("projects_with_source"));
  m.def(
      "detect_sequence_start_frame",
      [](const pyb::object& folder, const pyb::object& files) {
        // names_of keeps None apart from an empty list, so the library can tell a call without a
        // selection from one that selects no files.
        return project::detect_sequence_start_frame(fs_path(folder, "source_folder"),
                                                    names_of(files, "specific_files"));
      },
      pyb::arg("source_folder"), pyb::arg("specific_files") = pyb::none(),
      docs("detect_sequence_start_frame"));

  // Set from any thread to stop an import between frames.
  pyb::class_<project::CancelEvent>(m, "CancelEvent", docs("CancelEvent"))
      .def(pyb::init<>())
      .def("set", &project::CancelEvent::set, docs("Event.set"))
      .def("clear", &project::CancelEvent::clear, docs("Event.clear"))
      .def("is_set", &project::CancelEvent::is_set, docs("Event.is_set"));
  // cancel_event is a raw pointer. None gives a null pointer; otherwise it points into the Python
  // object, which the call's own argument keeps alive until the call returns, so it must not be
  // stored for use after that.
  m.def(
      "add_sequence_clip",
      [](const pyb::object& project_dir, const pyb::object& source_folder, bool copy_source,
         const pyb::object& specific_files, std::optional<std::string> display_name,
         std::optional<long long> start_frame, twk::Progress on_progress,
         const project::CancelEvent* cancel_event, std::optional<twk::Json> recipe) {
        const auto project = fs_path(project_dir, "project_dir");
        const auto source = fs_path(source_folder, "source_folder");
        const auto files = names_of(specific_files, "specific_files");
        project::stdfs::path clip;
        {
          // The release is also what makes cancelling work: another Python thread can run
          // cancel_event.set() only while this one does not hold the GIL. on_progress can still
          // call into Python from inside the import, because the wrapper pybind11 builds around a
          // callable takes the GIL for each call.
          pyb::gil_scoped_release release;
          std::optional<project::ImportRecipe> chosen;
          // Parsing may run without the GIL because recipe was already converted to a Json, which
          // is a C++ value. Without a recipe, chosen stays empty.
          if (recipe) chosen = project::ImportRecipe::from_json(*recipe);
          // on_progress is an empty function when Python passed None. A Python exception raised in
          // the callback comes back as a C++ exception, and if it leaves this block, the return
          // below is skipped.
          clip = project::add_sequence_clip(project, source,
                                            {.copy_source = copy_source,
                                             .specific_files = files,
                                             .display_name = display_name,
                                             .start_frame = start_frame,
                                             .on_progress = on_progress,
                                             .cancel_event = cancel_event,
                                             .recipe = chosen});
        }
        return fs_text(clip);
      },
      pyb::arg("project_dir"), pyb::arg("source_folder"), pyb::kw_only(),
      pyb::arg("copy_source") = false, pyb::arg("specific_files") = pyb::none(),
      pyb::arg("display_name") = pyb::none(), pyb::arg("start_frame") = pyb::none(),
      pyb::arg("on_progress") = pyb::none(), pyb::arg("cancel_event") = pyb::none(),
      pyb::arg("recipe") = pyb::none(), docs("add_sequence_clip"));
  // The pyb::arg entries are matched to the lambda's parameters by position, so the two lists have
  // to change together. display_name and clip_display_name have the same type, and swapping them
  // in one list would still compile.
  m.def(
      "create_project_from_sequence",
      [](const pyb::object& source_folder, bool copy_source,
         std::optional<std::string> display_name, std::optional<std::string> clip_display_name,
         const pyb::object& dest_root, const pyb::object& specific_files,
         std::optional<long long> start_frame, twk::Progress on_progress,
         const project::CancelEvent* cancel_event, std::optional<twk::Json> recipe) {
        // The conversions run in this order, so of several bad arguments source_folder is reported
        // first, then dest_root, then specific_files.
        const auto source = fs_path(source_folder, "source_folder");
        const auto root = twk::py::optional_fs_path(dest_root, "dest_root");
        const auto files = names_of(specific_files, "specific_files");
        project::stdfs::path made;
        {
          // Released for the same reasons as in add_sequence_clip: progress calls take the GIL for
          // themselves, and another thread has to be able to set the cancel event.
          pyb::gil_scoped_release release;
          std::optional<project::ImportRecipe> chosen;
          if (recipe) chosen = project::ImportRecipe::from_json(*recipe);
          made =
              project::create_project_from_sequence(source, {.copy_source = copy_source,
                                                             .display_name = display_name,
                                                             .clip_display_name = clip_display_name,
                                                             .dest_root = root,
                                                             .specific_files = files,
                                                             .start_frame = start_frame,
                                                             .on_progress = on_progress,
                                                             .cancel_event = cancel_event,
                                                             .recipe = chosen});
        }
        return fs_text(made);
      },
      pyb::arg("source_folder"), pyb::kw_only(), pyb::arg("copy_source") = false,
      pyb::arg("display_name") = pyb::none(), pyb::arg("clip_display_name") = pyb::none(),
      pyb::arg("dest_root") = pyb::none(), pyb::arg("specific_files") = pyb::none(),
      pyb::arg("start_frame") = pyb::none(), pyb::arg("on_progress") = pyb::none(),
      pyb::arg("cancel_event") = pyb::none(), pyb::arg("recipe") = pyb::none(),
      docs("create_project_from_sequence"));

  m.def(
      "project_activity_time",
      [](const pyb::object& project_dir) {
        return project::project_activity_time(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("project_activity_time"));
  m.def(
      "project_frame_range",
      [](const pyb::object& project_dir) {
        return project::project_frame_range(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("project_frame_range"));
  m.def(
      "project_asset_count",
      [](const pyb::object& project_dir) {
        return project::project_asset_count(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("project_asset_count"));

  m.def(
      "read_generation_state",
      [](const pyb::object& project_dir) {
        return project::read_generation_state(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("read_generation_state"));
  m.def(
      "get_last_active_tool",
      [](const pyb::object& project_dir) {
        return project::get_last_active_tool(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("get_last_active_tool"));
  m.def(
      "set_last_active_tool",
      [](const pyb::object& project_dir, const twk::Json& tool) {
        // tool is taken as a Json and not as a string, so this binding does not limit it to text
        // or to the keys of RUNS_DIR. The other bindings that take a tool do the same.
        project::set_last_active_tool(fs_path(project_dir, "project_dir"), tool);
      },
      pyb::arg("project_dir"), pyb::arg("tool"), docs("set_last_active_tool"));
  m.def(
      "get_generation_drawer_state",
      [](const pyb::object& project_dir, const twk::Json& tool) {
        return project::get_generation_drawer_state(fs_path(project_dir, "project_dir"), tool);
      },
      pyb::arg("project_dir"), pyb::arg("tool"), docs("get_generation_drawer_state"));
  m.def(
      "set_generation_drawer_state",
      [](const pyb::object& project_dir, const twk::Json& tool, const twk::Json& drawer_state,
         bool mark_active) {
        // mark_active is keyword only and false by default, so storing a drawer's state asks for
        // the tool to be made the active one only when the caller says so.
        project::set_generation_drawer_state(fs_path(project_dir, "project_dir"), tool,
                                             drawer_state, mark_active);
      },
      pyb::arg("project_dir"), pyb::arg("tool"), pyb::arg("drawer_state"), pyb::kw_only(),
      pyb::arg("mark_active") = false, docs("set_generation_drawer_state"));
  m.def(
      "read_generation_queue",
      [](const pyb::object& project_dir) {
        return project::read_generation_queue(fs_path(project_dir, "project_dir"));
      },
      pyb::arg("project_dir"), docs("read_generation_queue"));
  m.def(
      "get_generation_queue",
      [](const pyb::object& project_dir, const twk::Json& tool) {
        return project::get_generation_queue(fs_path(project_dir, "project_dir"), tool);
      },
      pyb::arg("project_dir"), pyb::arg("tool"), docs("get_generation_queue"));
  m.def(
      "set_generation_queue",
      [](const pyb::object& project_dir, const twk::Json& tool, const twk::Json& jobs) {
        // jobs is handed on as it came, with no check of its shape here.
        project::set_generation_queue(fs_path(project_dir, "project_dir"), tool, jobs);
      },
      pyb::arg("project_dir"), pyb::arg("tool"), pyb::arg("jobs"), docs("set_generation_queue"));
}
