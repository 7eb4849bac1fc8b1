// Matte modes and continue planning: which frames of a continued run still
// have to be computed, and which mask file belongs to which input frame.

#include <algorithm>
#include <map>
#include <set>

#include "app/continue_plan.hpp"
#include "app/frame_naming.hpp"
#include "app/result_age.hpp"
#include "app/run_mode.hpp"
#include "app/run_settings.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

std::string normalize_matte_mode(const std::optional<std::string_view>& matte_mode) {
  return app::run_mode::normalize_run_mode(matte_mode);
}

namespace detail {
namespace {

// An option set as a map: a list of key-value pairs becomes the map of them.
Json as_map(const Json& options) {
  // Anything but a list passes through unchanged. For example [["a", 1], ["b", 2]] becomes {"a":
  // 1, "b": 2}, an empty list becomes an empty map, and a repeated key keeps its last value.
  if (!options.is_array()) return options;
  Json map = Json::object();
  for (const Json& pair : options) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
      throw TypeError("an option set must be a map or a list of key-value pairs, not " +
                      values::repr(options));
    }
    map[pair[0].get<std::string>()] = pair[1];
  }
  return map;
}

// The recipe text of an option set: its key-sorted JSON.
std::string _norm(const Json& options) { return json::dumps(as_map(options), {.sort_keys = true}); }

// A missing or null list gives the empty set, so callers can pass a member lookup straight in.
std::set<long long> ints_of(const Json* list) {
  std::set<long long> numbers;
  if (list == nullptr || list->is_null()) return numbers;
  for (const Json& item : *list) numbers.insert(values::to_int(item));
  return numbers;
}

const std::string& name_at(const std::vector<std::string>& names, long long position) {
  // The sign is tested before the cast, since a negative position would turn into a huge unsigned
  // index.
  if (position < 0 || position >= static_cast<long long>(names.size())) {
    throw IndexError("position " + std::to_string(position) + " is outside the run's " +
                     std::to_string(names.size()) + " frame names");
  }
  return names[static_cast<std::size_t>(position)];
}

}  // namespace

// No value and an empty list mean different things. No value says that nothing can be skipped:
// another mode, no names, or no results yet. An empty list says that every frame is already
// covered.
std::optional<std::vector<long long>> _uncovered_positions(const std::vector<std::string>& names,
                                                           const stdfs::path& alpha_dir,
                                                           const std::optional<std::string_view>& matte_mode) {
  if (normalize_matte_mode(matte_mode) != app::run_mode::CONTINUE || names.empty()) return std::nullopt;
  const std::set<long long> covered =
      app::continue_plan::alpha_coverage(alpha_dir, /*start_frame=*/0, /*lo=*/0, MAX_DISK_NUMBER);
  if (covered.empty()) return std::nullopt;
  std::vector<long long> uncovered;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::optional<long long> disk = app::frame_naming::parse_disk_number(names[i]);
    // A name without a readable disk number cannot be matched to a result, so it counts as
    // uncovered.
    if (!disk || !covered.contains(*disk)) uncovered.push_back(static_cast<long long>(i));
  }
  return uncovered;
}

// The second value is the number of names skipped: 10 names with 4 uncovered give those 4 names
// and 6. When no filtering applies, all names come back with 0.
std::pair<std::vector<std::string>, long long> _filter_uncovered(
    const std::vector<std::string>& names, const stdfs::path& alpha_dir,
    const std::optional<std::string_view>& matte_mode) {
  const std::optional<std::vector<long long>> uncovered = _uncovered_positions(names, alpha_dir, matte_mode);
  if (!uncovered) return {names, 0};
  std::vector<std::string> todo;
  todo.reserve(uncovered->size());
  for (const long long position : *uncovered) todo.push_back(names[static_cast<std::size_t>(position)]);
  return {todo, static_cast<long long>(names.size() - uncovered->size())};
}

// Key order and the choice between map and pair list make no difference, because both sides are
// reduced to the same sorted text.
bool _same_recipe(const Json& recorded, const Json& options) { return _norm(recorded) == _norm(options); }

std::vector<long long> _stale_trimap_positions(const std::vector<long long>& todo, long long first,
                                               long long last, const StaleOptions& o) {
  std::set<long long> answer(todo.begin(), todo.end());
  auto disk_at = [&](long long position) {
    return app::frame_naming::parse_disk_number(name_at(o.names, position));
  };
  // Without options there is no recipe to compare, and only the age check below can add positions.
  if (o.options) {
    const std::optional<Json> recorded = app::run_settings::read(o.result_dir, o.engine);
    const std::optional<Json> progress = app::run_settings::progress(o.result_dir, o.engine);
    const bool has_progress = progress && !progress->is_null();
    bool resumable = false;
    // An empty progress record is not resumable but still counts as progress, so further down it
    // causes the whole range to be computed again.
    if (has_progress && !progress->empty()) {
      const Json* options = json::member(*progress, "options");
      resumable = _same_recipe(options != nullptr ? *options : Json::object(), *o.options);
    }
    const bool has_recorded = recorded && !recorded->is_null();
    const bool finished_same = has_recorded && _same_recipe(*recorded, *o.options);
    // Frames recorded as done count only if they were made with the current recipe; otherwise the
    // set stays empty and protects nothing.
    const std::set<long long> done = resumable ? ints_of(json::member(*progress, "done")) : std::set<long long>{};
    if (resumable) {
      const std::set<long long> frames = ints_of(json::member(*progress, "frames"));
      for (long long position = first; position <= last; ++position) {
        const std::optional<long long> disk = disk_at(position);
        // Adds what the interrupted run had planned but not reached: with frames 1001 to 1003 and
        // 1001 done, the positions of 1002 and 1003.
        if (disk && frames.contains(*disk) && !done.contains(*disk)) answer.insert(position);
      }
    }
    // Results outside the done set are kept only if the finished recipe matches and any progress
    // is resumable under it too. Progress without a matching finished recipe, or a finished recipe
    // that differs, adds every position in the range that is not done. With neither record nothing
    // is added here.
    if ((has_progress && !(resumable && finished_same)) || (has_recorded && !finished_same)) {
      logger()->info("{} continue: unfinished or changed recipe; {} recorded frames kept", o.label,
                     done.size());
      for (long long position = first; position <= last; ++position) {
        const std::optional<long long> disk = disk_at(position);
        if (!disk || !done.contains(*disk)) answer.insert(position);
      }
    }
  }
  std::map<long long, long long> positions_by_disk;
  std::vector<long long> disks;  // in the order first met
  for (long long position = first; position <= last; ++position) {
    const std::optional<long long> disk = disk_at(position);
    if (!disk) continue;
    // `second` is true only for a new key, so each disk is listed once, while the map holds the
    // last position that carries it.
    if (positions_by_disk.insert_or_assign(*disk, position).second) disks.push_back(*disk);
  }
  std::vector<long long> older;
  for (const long long disk : app::result_age::stale_disks(o.result_dir, disks, {o.mask_dir, o.hint_dir})) {
    const auto it = positions_by_disk.find(disk);
    // Positions already in the answer are left out, so the logged count covers only frames that
    // this age check adds.
    if (it != positions_by_disk.end() && !answer.contains(it->second) &&
        std::find(older.begin(), older.end(), it->second) == older.end()) {
      older.push_back(it->second);
    }
  }
  if (!older.empty()) {
    logger()->info("{} continue: {} frame(s) older than their mask or Edge Light frame, computed again",
                   o.label, older.size());
    answer.insert(older.begin(), older.end());
  }
  return {answer.begin(), answer.end()};
}

// Returns exactly one entry per input name, in the same order, so the result can be indexed by
// input position. An input without a mask gets no value. Mask files without a readable number are
// ignored, and if two share a number the later one wins.
std::vector<std::optional<std::string>> _align_mask_names_to_input_names(
    const std::vector<std::string>& input_names, const std::vector<std::string>& mask_files,
    const Json& start_frame) {
  const long long start = values::to_int(start_frame);
  std::map<long long, std::string> by_disk;
  for (const std::string& entry : mask_files) {
    const std::string last_part = stdfs::path(entry).filename().string();
    // A leading dot starts no extension.
    const std::size_t dot = last_part.rfind('.');
    // The last dot must come after the first character that is not a dot. So "1001.png" gives the
    // stem "1001", while ".png" is kept whole.
    const bool has_ext = dot != std::string::npos && dot > last_part.find_first_not_of('.');
    const std::string stem = has_ext ? last_part.substr(0, dot) : last_part;
    if (const std::optional<long long> disk = app::frame_naming::parse_disk_number(stem)) {
      // Stores the entry as it was passed in, including any folder part, not the bare file name
      // used for parsing.
      by_disk[*disk] = entry;
    }
  }
  std::vector<std::optional<std::string>> aligned;
  aligned.reserve(input_names.size());
  for (std::size_t i = 0; i < input_names.size(); ++i) {
    // The number in the input's own name decides; only a name without one falls back to its
    // position counted from `start`.
    const long long disk = app::frame_naming::parse_disk_number(input_names[i])
                               .value_or(app::frame_naming::to_disk_number(static_cast<long long>(i), start));
    const auto it = by_disk.find(disk);
    aligned.push_back(it == by_disk.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  return aligned;
}

}  // namespace detail
}  // namespace twk::matte_jobs
