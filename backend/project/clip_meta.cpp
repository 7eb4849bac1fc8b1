/*
 * Reads and writes the settings kept in the clip block of a project file, and reads the display
 * name kept beside that block. Saves pass through update_clip_meta, which changes the block inside
 * edit_project_file and leaves the document's other keys alone. Loads take a fresh copy of the
 * block through read_clip_json and turn missing or unusable values into no value or a default. A
 * damaged setting therefore goes unreported by its loader.
 */
#include "app/frame_naming.hpp"
#include "backend/project/project.hpp"
#include "core/values.hpp"

namespace twk::project {

namespace {

// Converts through values::to_int, so 12.7 gives 12 and " -12 " gives -12; text such as "twelve"
// raises an Error, which here becomes no value.
std::optional<long long> whole_number(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  try {
    return values::to_int(*value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Returns a pointer into the caller's block, not a copy; a missing block and a missing key both
// give null.
const Json* entry(const std::optional<Json>& block, std::string_view key) {
  return block ? json::find(*block, key) : nullptr;
}
// The block must outlive the entry.
const Json* entry(const std::optional<Json>&& block, std::string_view key) = delete;

}  // namespace

const Json* detail::clip_block(const Json& doc) {
  const Json* block = json::find(doc, CLIP_KEY);
  return block != nullptr && block->is_object() ? block : nullptr;
}

std::optional<Json> read_clip_json(const stdfs::path& clip_root) {
  const std::optional<Json> doc = read_project_json(clip_root);
  const Json* block = doc ? detail::clip_block(*doc) : nullptr;
  if (block == nullptr) return std::nullopt;
  return *block;
}

void detail::update_clip_meta(const stdfs::path& clip_root,
                              const std::function<void(Json& block)>& change) {
  edit_project_file(clip_root, [&](Json& doc) {
    // Indexing creates a missing key, and a value that is not an object, such as [1, 2], is
    // replaced before change sees it. Even a change that only erases a key thus leaves an empty
    // block behind.
    Json& block = doc[CLIP_KEY];
    if (!block.is_object()) block = Json::object();
    change(block);
  });
}

void write_clip_json(const stdfs::path& clip_root, const Json& meta) {
  detail::update_clip_meta(clip_root, [&](Json& block) {
    // Starting from an empty object drops the keys that meta lacks, while the block keeps its
    // position in the document.
    block = Json::object();
    for (const auto& [key, value] : meta.items()) block[key] = value;
  });
}

void detail::set_clip_meta(const stdfs::path& clip_root, std::string_view key,
                           const std::optional<Json>& value) {
  update_clip_meta(clip_root, [&](Json& block) {
    if (value) {
      block[std::string(key)] = *value;
    } else {
      block.erase(std::string(key));
    }
  });
}

void save_in_out_range(const stdfs::path& clip_root, const std::optional<InOutRange>& range) {
  detail::set_clip_meta(clip_root, "in_out_range",
                        range ? std::optional<Json>(range->to_dict()) : std::nullopt);
}

std::optional<InOutRange> load_in_out_range(const stdfs::path& clip_root) {
  const std::optional<Json> block = read_clip_json(clip_root);
  const Json* stored = entry(block, "in_out_range");
  if (stored == nullptr) return std::nullopt;
  // A missing point raises KeyError and a wrong type TypeError; both mean no range. The order of
  // the points is not checked here, so a stored 9 to 3 is returned as it is.
  try {
    return InOutRange::from_dict(*stored);
  } catch (const KeyError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

void save_last_frame(const stdfs::path& clip_root, std::optional<long long> index) {
  detail::set_clip_meta(clip_root, "last_frame_index",
                        index ? std::optional<Json>(*index) : std::nullopt);
}

std::optional<long long> load_last_frame(const stdfs::path& clip_root) {
  const std::optional<Json> block = read_clip_json(clip_root);
  return whole_number(entry(block, "last_frame_index"));
}

void save_start_frame(const stdfs::path& clip_root, std::optional<long long> frame) {
  detail::set_clip_meta(clip_root, "start_frame",
                        frame ? std::optional<Json>(*frame) : std::nullopt);
}

long long detail::start_frame_in(const Json& block) {
  return whole_number(json::find(block, "start_frame"))
      .value_or(app::frame_naming::DEFAULT_START_FRAME);
}

long long load_start_frame(const stdfs::path& clip_root) {
  const std::optional<Json> block = read_clip_json(clip_root);
  return block ? detail::start_frame_in(*block) : app::frame_naming::DEFAULT_START_FRAME;
}

void save_import_recipe(const stdfs::path& clip_root, const std::optional<ImportRecipe>& recipe) {
  detail::set_clip_meta(clip_root, app::import_recipe::CLIP_JSON_KEY,
                        recipe ? std::optional<Json>(recipe->to_json()) : std::nullopt);
}

ImportRecipe load_import_recipe(const stdfs::path& clip_root) {
  const std::optional<Json> block = read_clip_json(clip_root);
  // A missing block, an empty one and a block without the key all end in the default recipe; in
  // the last case from_json receives null.
  if (!block || block->empty()) return ImportRecipe();
  const Json* stored = entry(block, app::import_recipe::CLIP_JSON_KEY);
  return ImportRecipe::from_json(stored ? *stored : Json());
}

void save_export_dir(const stdfs::path& clip_root, const std::optional<std::string>& folder) {
  // An empty folder text removes the key, just as no value does.
  const bool keep = folder && !folder->empty();
  detail::set_clip_meta(clip_root, "export_dir",
                        keep ? std::optional<Json>(*folder) : std::nullopt);
}

std::optional<std::string> load_export_dir(const stdfs::path& clip_root) {
  const std::optional<Json> block = read_clip_json(clip_root);
  const Json* stored = entry(block, "export_dir");
  // False, 0, "" and [] count as unset; other values become text, so a stored 5 loads as "5".
  if (stored == nullptr || !values::truthy(*stored)) return std::nullopt;
  return values::str(*stored);
}

std::string detail::display_name_in(const Json& doc, const stdfs::path& project_dir) {
  const Json* name = json::find(doc, "display_name");
  if (name != nullptr && values::truthy(*name)) return values::str(*name);
  return folder_name(project_dir);
}

std::string get_display_name(const stdfs::path& project_dir) {
  const std::optional<Json> doc = read_project_json(project_dir);
  return doc ? detail::display_name_in(*doc, project_dir) : detail::folder_name(project_dir);
}

}  // namespace twk::project
